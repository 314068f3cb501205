// Browser tests of the UI against the mock agent, in Debian's Chromium.
// Screenshots go to web/test-artifacts/.
import { test, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { createDecipheriv } from 'node:crypto'
import { startMockServer } from '../mock-server.mjs'
import { launch } from './browser.mjs'

const ARTIFACTS = fileURLToPath(new URL('../../test-artifacts/', import.meta.url))
const DESKTOP = { width: 1280, height: 800 }
const PHONE = { width: 390, height: 844 }
const AES_KEY = 'k3Yf9QzL0mN2pR4tV6xB8dH1jW5sC7eA'
const NO_UPDATE = { release: { version: '20250625', url: 'https://update.zarvex.example/r', update: '' } }

let srv
let browser

before(async () => {
  if (!existsSync(fileURLToPath(new URL('../../../dist/index.html', import.meta.url)))) {
    throw new Error('dist/ is not built: run npm run build first')
  }
  mkdirSync(ARTIFACTS, { recursive: true })
  srv = await startMockServer()
  browser = await launch()
})

after(async () => {
  if (browser) await browser.close()
  if (srv) await srv.close()
})

beforeEach(() => mock('/reset'))

async function mock(path, body) {
  const res = await fetch(srv.url + '/__mock' + path, {
    method: body === undefined && path === '/calls' ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return res.json()
}

const setState = (patch) => mock('/state', patch)
const calls = async (path) => (await mock('/calls')).filter((c) => !path || c.path === path)

// Waits until the mock has seen at least n calls of path.
async function callsAtLeast(path, n, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const got = await calls(path)
    if (got.length >= n) return got
    if (Date.now() > end) throw new Error(`${path}: ${got.length} calls, wanted ${n}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

async function open(hash, viewport = DESKTOP) {
  const page = await browser.context.newPage()
  await page.setViewportSize(viewport)
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  page.errors = errors
  await recordToasts(page)
  await page.goto(`${srv.url}/#${hash}`)
  return page
}

// Records every toast the page shows, in order, so a test can wait for the
// next one with a given text rather than match one still on screen.
async function recordToasts(page) {
  page.seenToasts = 0
  await page.addInitScript(() => {
    window.__toasts = []
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.nodeType === 1 && n.classList.contains('el-message')) window.__toasts.push(n.textContent.trim())
    }).observe(document, { childList: true, subtree: true })
  })
}

async function message(page, text) {
  const handle = await page.waitForFunction(
    ([t, from]) => {
      const i = window.__toasts.findIndex((x, k) => k >= from && x.includes(t))
      return i >= 0 ? i + 1 : 0
    },
    [text, page.seenToasts],
  )
  page.seenToasts = await handle.jsonValue()
}

async function shot(page, name) {
  // Let transitions and toasts settle so screenshots are stable.
  await page.waitForTimeout(400)
  const vp = page.viewportSize()
  await page.screenshot({ path: `${ARTIFACTS}${name}-${vp.width}x${vp.height}.png` })
}

function decrypt(b64) {
  const key = Buffer.from(AES_KEY)
  const d = createDecipheriv('aes-256-cbc', key, key.subarray(0, 16))
  return Buffer.concat([d.update(Buffer.from(b64, 'base64')), d.final()]).toString('utf8')
}

test('first visit without a password opens the connect page', async () => {
  await setState(NO_UPDATE)
  for (const vp of [DESKTOP, PHONE]) {
    const page = await open('/', vp)
    await page.waitForURL(/#\/link$/)
    assert.equal(await page.title(), '扎维组网')
    await page.getByText('研发网络(上海)').waitFor()
    await page.getByText('家庭网络', { exact: true }).waitFor()
    await page.getByText('连接状态正常').first().waitFor()
    assert.equal(await page.locator('[data-test=code-input]').getAttribute('maxlength'), '10')
    await shot(page, 'link-waiting')
    assert.deepEqual(page.errors, [])
    await page.close()
  }
  const icon = await fetch(`${srv.url}/zrv.svg`)
  assert.equal(icon.status, 200)
  // Flags are polled every second; the connection state is asked at start.
  assert.ok((await calls('/get_grpc_status')).length >= 2)
  assert.ok((await calls('/get_conn_status')).length >= 1)
})

test('the status indicator turns red when the control plane is down', async () => {
  await setState({ ...NO_UPDATE, stream: false })
  const page = await open('/link')
  await page.getByText('连接异常').waitFor()
  await page.close()
})

test('join: invalid codes are refused locally, a valid one polls until connected', async () => {
  await setState(NO_UPDATE)
  const page = await open('/link')
  const connect = page.locator('[data-test=connect]')
  await connect.click()
  await message(page, '请输入识别码或选择正确的网络id')
  await page.locator('[data-test=code-input]').fill('12345')
  await connect.click()
  await message(page, '识别码格式错误')
  assert.equal((await calls('/join_network')).length, 0)

  await page.locator('[data-test=code-input]').fill(' 123456789 ')
  await connect.click()
  await page.locator('[data-test=disconnect-busy]').waitFor()
  await shot(page, 'link-joining')
  await page.locator('[data-test=conn-title]', { hasText: '已连接' }).waitFor()
  const join = await calls('/join_network')
  assert.deepEqual(join.map((c) => c.body), [{ token: '123456789' }])
  // Polled while joining, before the join answered.
  const during = (await calls('/get_conn_status')).filter((c) => c.at > join[0].at)
  assert.ok(during.length >= 2, `status asked ${during.length} times`)

  await page.locator('[data-test=count]', { hasText: '10/12' }).waitFor()
  await page.locator('[data-test=my-ip]', { hasText: '我的ip: 10.26.0.1' }).waitFor()
  await page.locator('[data-test=down]', { hasText: '1.5KB/s' }).waitFor()
  await page.locator('[data-test=up]', { hasText: '2.5MB/s' }).waitFor()
  await page.locator('[data-test=duration]', { hasText: /^1小时2分钟\d+秒$/ }).waitFor()
  assert.equal((await calls('/get_speed_sse')).length, 1)
  assert.ok((await calls('/frozen_nodes')).length >= 1)

  await page.locator('[data-test=close]').click()
  await page.locator('[data-test=connect]').waitFor()
  assert.equal((await calls('/close')).length, 1)
  assert.deepEqual(page.errors, [])
  await page.close()
})

test('a join the agent refuses returns to the waiting view', async () => {
  await setState({ ...NO_UPDATE, joinOutcome: { '999999999': 'fail' }, joinDelayMs: 600 })
  const page = await open('/link')
  await page.locator('[data-test=code-input]').fill('999999999')
  await page.locator('[data-test=connect]').click()
  await page.locator('[data-test=disconnect-busy]').waitFor()
  await message(page, '加入网络失败')
  await page.locator('[data-test=connect]').waitFor()
  await page.close()
})

test('a saved network joins by id; deleting one asks first', async () => {
  await setState(NO_UPDATE)
  const page = await open('/link')
  await page.locator('[data-test=del-network]').nth(1).click()
  const box = page.locator('.el-message-box')
  await box.getByText('是否确认删除此网络信息?').waitFor()
  await box.getByText('确认删除?').waitFor()
  await box.getByRole('button', { name: '确定' }).click()
  await message(page, '删除成功')
  await page.getByText('家庭网络', { exact: true }).waitFor({ state: 'detached' })
  assert.deepEqual((await calls('/del_network')).map((c) => c.body), [
    { networkId: 'b2c4e6f8-0a1b-4c3d-8e5f-6a7b8c9d0e1f' },
  ])

  await page.getByText('研发网络(上海)').click()
  await page.locator('[data-test=conn-title]', { hasText: '已连接' }).waitFor()
  assert.deepEqual((await calls('/join_network')).map((c) => c.body), [
    { network_id: '7d0f3c2e-1b4a-4c8e-9f6d-2a5b8c1e4f70' },
  ])
  await page.close()
})

test('connected view at both sizes, and restart asks first', async () => {
  await setState({ ...NO_UPDATE, joined: true })
  for (const vp of [DESKTOP, PHONE]) {
    const page = await open('/link', vp)
    await page.locator('[data-test=count]', { hasText: '10/12' }).waitFor()
    await page.locator('[data-test=down]', { hasText: '1.5KB/s' }).waitFor()
    await shot(page, 'link-connected')
    await page.close()
  }
  const page = await open('/link')
  await page.locator('[data-test=restart]').click()
  const box = page.locator('.el-message-box')
  await box.getByText('确定重启扎维?').waitFor()
  await box.getByText('确认重启?').waitFor()
  await shot(page, 'restart-confirm')
  await box.getByRole('button', { name: '确定' }).click()
  await message(page, '重启成功')
  assert.equal((await calls('/restart')).length, 1)
  await page.close()
})

test('member page: columns, 10 rows a page, frozen rows greyed, refresh and rename', async () => {
  await setState({
    ...NO_UPDATE,
    joined: true,
    frozen: [{ OsName: 'linux', ip: '10.26.0.99', mode: '', name: 'retired-box', rtt: 0, status: '已冻结' }],
  })
  const page = await open('/admin')
  const table = page.locator('[data-test=members]')
  for (const h of ['名称', '组网ip', '系统类型', '状态', '模式', '延迟']) {
    await table.locator('th', { hasText: h }).first().waitFor()
  }
  await table.getByText('office-pc(本机)').waitFor()
  assert.equal(await table.locator('tbody tr').count(), 10)
  await table.getByText('12ms').waitFor()
  await shot(page, 'admin')

  await page.locator('.el-pagination').getByText('2', { exact: true }).click()
  const frozenRow = table.locator('tbody tr', { hasText: 'retired-box' })
  await frozenRow.waitFor()
  assert.match(await frozenRow.getAttribute('class'), /frozen/)
  assert.equal(await table.locator('tbody tr').count(), 3)

  const before = (await calls('/client_list')).length
  await page.locator('[data-test=refresh]').click()
  await page.waitForTimeout(300)
  assert.equal((await calls('/client_list')).length, before + 1)

  await page.locator('[data-test=rename]').click()
  const input = page.locator('[data-test=rename-input]')
  await page.waitForFunction(() => document.querySelector('[data-test=rename-input]')?.value === 'office-pc')
  await shot(page, 'rename')
  await input.fill('   ')
  await page.locator('[data-test=rename-save]').click()
  await message(page, '请输入非空的名称')
  await input.fill('  lab-pc  ')
  await page.locator('[data-test=rename-save]').click()
  await message(page, '修改成功')
  assert.deepEqual((await calls('/set_client_name')).map((c) => c.body), [{ clientName: 'lab-pc' }])
  await page.locator('.el-pagination').getByText('1', { exact: true }).click()
  await table.getByText('lab-pc(本机)').waitFor()
  await page.close()

  const phone = await open('/admin', PHONE)
  await phone.locator('[data-test=member-card]').first().waitFor()
  await shot(phone, 'admin')
  await phone.close()
})

test('refresh outside state 2 asks to connect first', async () => {
  await setState(NO_UPDATE)
  const page = await open('/admin')
  await page.locator('[data-test=refresh]').click()
  await message(page, '请在连接成功后再进行操作')
  assert.equal((await calls('/client_list')).length, 0)
  await page.close()
})

test('NAT check shows the type and public address', async () => {
  await setState(NO_UPDATE)
  for (const vp of [DESKTOP, PHONE]) {
    const page = await open('/nat', vp)
    await page.locator('[data-test=check-nat]').click()
    await page.locator('[data-test=nat-type]', { hasText: 'Full cone NAT' }).waitFor()
    await page.locator('[data-test=nat-ip]', { hasText: '203.0.113.7' }).waitFor()
    await shot(page, 'nat')
    await page.close()
  }
})

test('with a password: every page leads to login; login, change and clear it', async () => {
  await setState({ ...NO_UPDATE, password: 'old-secret' })
  for (const vp of [DESKTOP, PHONE]) {
    const page = await open('/admin', vp)
    await page.waitForURL(/#\/login$/)
    await page.locator('[data-test=login-password]').waitFor()
    await shot(page, 'login')
    await page.close()
  }
  assert.equal((await calls('/client_list')).length, 0)

  const page = await open('/nat')
  await page.waitForURL(/#\/login$/)
  const pwd = page.locator('[data-test=login-password]')
  await pwd.fill('wrong')
  await page.locator('[data-test=login-submit]').click()
  await message(page, '密码错误')
  await pwd.fill('old-secret')
  await page.locator('[data-test=login-submit]').click()
  await message(page, '登录成功')
  await page.waitForURL(/#\/link$/)
  const token = await page.evaluate(() => sessionStorage.getItem('token'))
  assert.match(token, /^tok-/)
  const login = await calls('/login')
  assert.equal(decrypt(login.at(-1).body.pwd), 'old-secret')
  // Protected calls carry the token as it is.
  const polled = await callsAtLeast('/get_conn_status', 1)
  assert.deepEqual([...new Set(polled.map((c) => c.auth))], [token])

  // Change it: both fields encrypted under the current key.
  await page.locator('[data-test=settings]').click()
  await page.getByText('修改密码').click()
  const dlg = page.locator('[data-test=password-dialog]')
  await dlg.locator('[data-test=pwd-current]').fill('old-secret')
  await dlg.locator('[data-test=pwd-new]').fill('新密码-2')
  await dlg.locator('[data-test=pwd-confirm]').fill('新密码-2')
  await shot(page, 'password-change')
  await dlg.locator('[data-test=pwd-submit]').click()
  await message(page, '密码修改成功')
  const set = (await calls('/set_pwd')).at(-1).body
  assert.equal(decrypt(set.now_pwd), 'old-secret')
  assert.equal(decrypt(set.pwd), '新密码-2')
  // The change revoked the token: back to the login page.
  await page.waitForURL(/#\/login$/)

  await pwd.fill('新密码-2')
  await page.locator('[data-test=login-submit]').click()
  await page.waitForURL(/#\/link$/)

  // Clear it: empty new password, current one encrypted.
  await page.locator('[data-test=settings]').click()
  await page.getByText('清除密码').click()
  await dlg.locator('[data-test=pwd-current]').fill('新密码-2')
  await dlg.locator('[data-test=pwd-submit]').click()
  await message(page, '密码修改成功')
  const cleared = (await calls('/set_pwd')).at(-1).body
  assert.equal(cleared.pwd, '')
  assert.equal(decrypt(cleared.now_pwd), '新密码-2')
  await page.waitForURL(/#\/link$/)
  assert.equal((await mock('/calls')).filter((c) => c.path === '/exists_pwd').length >= 3, true)
  await page.close()
})

test('setting a first password sends an empty current password', async () => {
  await setState(NO_UPDATE)
  const page = await open('/link')
  await page.locator('[data-test=settings]').click()
  await page.getByText('设置密码').click()
  const dlg = page.locator('[data-test=password-dialog]')
  await dlg.locator('[data-test=pwd-new]').fill('first-pass')
  await dlg.locator('[data-test=pwd-confirm]').fill('first-pass')
  await dlg.locator('[data-test=pwd-submit]').click()
  await message(page, '密码修改成功')
  const body = (await calls('/set_pwd')).at(-1).body
  assert.equal(body.now_pwd, '')
  assert.equal(decrypt(body.pwd), 'first-pass')
  await page.waitForURL(/#\/login$/)
  await page.close()
})

test('a 401 from any call clears the token and returns to login', async () => {
  await setState({ ...NO_UPDATE, password: 'pw' })
  const page = await open('/login')
  await page.locator('[data-test=login-password]').fill('pw')
  await page.locator('[data-test=login-submit]').click()
  await page.waitForURL(/#\/link$/)
  await page.getByText('研发网络(上海)').waitFor()
  // Revoke every token, as a password change elsewhere would.
  await setState({ tokenVersion: 7 })
  // Whichever call comes next gets the 401: the page's own polling may beat
  // the connect below and take the page to login first, detaching the input.
  const toLogin = page.waitForURL(/#\/login$/)
  try {
    await page.locator('[data-test=code-input]').fill('123456789', { timeout: 3000 })
    await page.locator('[data-test=connect]').click({ timeout: 3000 })
  } catch {
    // Already on its way to login; the checks below say whether it got there.
  }
  await toLogin
  await message(page, '请先登录')
  assert.equal(await page.evaluate(() => sessionStorage.length), 0)
  await page.close()
})

test('update dialog: confirm downloads with progress until done', async () => {
  await setState({ downloadMs: 2500, downloadHeld: true })
  for (const vp of [DESKTOP, PHONE]) {
    const page = await open('/link', vp)
    const dlg = page.locator('[data-test=update-dialog]')
    await dlg.getByText('发现新版本:').waitFor()
    await dlg.getByText('20250701').waitFor()
    await dlg.getByText('1. 提升连接稳定性').waitFor()
    await shot(page, 'update-dialog')
    await page.close()
  }
  assert.ok((await calls('/get_now_version')).length >= 2)

  const page = await open('/link')
  await page.locator('[data-test=version]', { hasText: '版本 20250625' }).waitFor()
  await page.locator('[data-test=update-confirm]').click()
  const progress = page.locator('[data-test=progress-dialog]')
  await progress.locator('.el-progress').waitFor()
  // The progress dialog may be hidden; a second start while downloading is
  // refused.
  await progress.locator('.el-dialog__headerbtn').click()
  await progress.waitFor({ state: 'hidden' })
  await page.locator('[data-test=version]').click()
  await page.locator('[data-test=update-confirm]').click()
  await message(page, '正在下载中,请稍后')
  await progress.waitFor()
  await page.waitForFunction(() => {
    const t = document.querySelector('[data-test=progress-dialog] .el-progress__text')
    return t && parseFloat(t.textContent) > 0 && parseFloat(t.textContent) < 100
  })
  await shot(page, 'update-progress')
  await setState({ downloadHeld: false })
  await message(page, '下载完成')
  await progress.waitFor({ state: 'hidden' })
  const upd = await calls('/update')
  assert.deepEqual(upd.map((c) => c.body), [
    { dialog: true, url: 'https://update.zarvex.example/r/20250701', update: '1. 提升连接稳定性\n2. 修复若干已知问题', version: '20250701' },
  ])
  assert.ok((await calls('/update_speed')).length >= 2)
  await page.close()
})

test('inside the desktop wrapper actions go to its bridge and the switches show', async () => {
  const page = await browser.context.newPage()
  await page.setViewportSize(DESKTOP)
  await recordToasts(page)
  const http = []
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) http.push(r.url())
  })
  await page.addInitScript(() => {
    const seen = []
    window.__bridgeCalls = seen
    window.zarvexBridge = {
      async request(method, path, body) {
        seen.push(`${method} ${path}`)
        const data = {
          '/api/zarvex/get_grpc_status': { grpc_status: true, stream_status: true },
          '/api/zarvex/get_conn_status': { status: 0, startTime: 0 },
          '/api/zarvex/get_tokens': [],
          '/api/zarvex/get_now_version': 'desk-1',
          '/api/zarvex/get_version': { version: null, dialog: false },
        }[path]
        return { code: 200, message: 'success', data: data ?? null }
      },
      async getSwitch(name) {
        return name === 'log'
      },
      async setSwitch() {},
    }
  })
  await page.goto(`${srv.url}/#/link`)
  for (const s of ['日志', '开机启动', '防火墙状态', '二层组网']) await page.getByText(s, { exact: true }).waitFor()
  await page.locator('[data-test=version]', { hasText: 'desk-1' }).waitFor()
  const seen = await page.evaluate(() => window.__bridgeCalls)
  assert.ok(seen.includes('GET /api/zarvex/get_conn_status'))
  assert.deepEqual(http, [], 'no HTTP call reached the agent')
  await shot(page, 'desktop-wrapper')
  await page.close()
})
