// The embedded web UI against real agents, in Debian's Chromium: the demo
// network (tools/demo) runs two agents in network namespaces, the first
// joined by the demo, the second left for the browser, which sets a
// password, logs in, joins by identifier code and reads the member list.
// Run as `node tests/agent/agent.test.mjs` with DEMO_PATH set; exits 77
// (skipped) without root, Chromium or the demo program.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { CHROMIUM, launch } from '../e2e/browser.mjs'

const DEMO = process.env.DEMO_PATH || ''
const CODE = 'DEMONET42'
const PASSWORD = 'demo-pass-1'

const why = !DEMO || !existsSync(DEMO)
  ? 'DEMO_PATH does not name the demo program'
  : process.getuid() !== 0
    ? 'needs root (network namespaces)'
    : !existsSync(CHROMIUM)
      ? `no Chromium at ${CHROMIUM}`
      : ''
if (why) {
  console.log(`skipped: ${why}`)
  process.exit(77)
}

let demo
let lines = []
let browser
const urls = {}

function waitLine(re, ms) {
  return new Promise((resolve, reject) => {
    const found = () => lines.find((l) => re.test(l))
    if (found()) return resolve(found())
    const timer = setTimeout(() => {
      demo.stdout.off('data', check)
      reject(new Error(`no line matching ${re} within ${ms} ms:\n${lines.join('\n')}`))
    }, ms)
    const check = () => {
      const l = found()
      if (l) {
        clearTimeout(timer)
        demo.stdout.off('data', check)
        resolve(l)
      }
    }
    demo.stdout.on('data', check)
  })
}

before(async () => {
  demo = spawn(DEMO, ['--nodes', '2', '--unjoined', '1'], { stdio: ['ignore', 'pipe', 'inherit'] })
  let partial = ''
  demo.stdout.on('data', (d) => {
    partial += d.toString()
    const parts = partial.split('\n')
    partial = parts.pop()
    lines.push(...parts)
  })
  await waitLine(/Press Ctrl-C/, 150_000)
  for (const l of lines) {
    const m = l.match(/^\s+(node-\d)\s+(http:\/\/127\.0\.0\.1:\d+\/)/)
    if (m) urls[m[1]] = m[2]
  }
  assert.ok(urls['node-1'] && urls['node-2'], lines.join('\n'))
  browser = await launch()
})

after(async () => {
  if (browser) await browser.close()
  if (demo && demo.exitCode === null) {
    const done = new Promise((resolve) => demo.once('exit', (code) => resolve(code)))
    demo.kill('SIGINT')
    const code = await done
    assert.equal(code, 0, 'the demo stops cleanly on Ctrl-C')
    assert.ok(lines.some((l) => l.includes('stopped: no namespace')), lines.join('\n'))
  }
})

// Counts the answers to the web UI's version check the page has handled:
// a macrotask after the request ends runs after every promise step of the
// client that reads it (a failure shows its error toast in one of those).
function watchVersionChecks() {
  window.__versionChecks = 0
  const open = XMLHttpRequest.prototype.open
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    if (String(url).includes('/get_version')) {
      this.addEventListener('loadend', () =>
        setTimeout(() => setTimeout(() => window.__versionChecks++, 0), 0))
    }
    return open.call(this, method, url, ...rest)
  }
}

async function errorToasts(page) {
  return page.locator('.el-message--error').allTextContents()
}

test('no error toast when a page of the demo loads', async () => {
  for (const route of ['#/link', '#/admin']) {
    const page = await browser.context.newPage()
    page.setDefaultTimeout(60_000)
    await page.addInitScript(watchVersionChecks)
    await page.goto(`${urls['node-1']}${route}`)
    await page.waitForFunction(() => window.__versionChecks >= 1)
    assert.deepEqual(await errorToasts(page), [], `${route} on load`)
    await page.close()
  }
})

async function members(url) {
  const r = await fetch(`${url}api/zarvex/client_list`, { headers: { Authorization: globalThis.token || '' } })
  return (await r.json()).data || []
}

test('password, login, join by code and the member list on a real agent', async () => {
  const page = await browser.context.newPage()
  page.setDefaultTimeout(60_000)
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(`${urls['node-2']}#/link`)

  // No password yet: the connect page opens; set the first password.
  await page.locator('[data-test=code-input]').waitFor()
  await page.locator('[data-test=settings]').click()
  await page.getByText('设置密码').click()
  const dlg = page.locator('[data-test=password-dialog]')
  await dlg.locator('[data-test=pwd-new]').fill(PASSWORD)
  await dlg.locator('[data-test=pwd-confirm]').fill(PASSWORD)
  await dlg.locator('[data-test=pwd-submit]').click()
  await page.getByText('密码修改成功').first().waitFor()
  await page.waitForURL(/#\/login$/)

  // The agent now refuses calls without a token.
  const bare = await fetch(`${urls['node-2']}api/zarvex/get_conn_status`)
  assert.equal(bare.status, 401)

  const pwd = page.locator('[data-test=login-password]')
  await pwd.fill('not-it')
  await page.locator('[data-test=login-submit]').click()
  await page.getByText('密码错误').first().waitFor()
  await pwd.fill(PASSWORD)
  await page.locator('[data-test=login-submit]').click()
  await page.waitForURL(/#\/link$/)
  const token = await page.evaluate(() => sessionStorage.getItem('token'))
  assert.ok(token, 'a token after login')

  // Join by identifier code through the UI.
  await page.locator('[data-test=code-input]').fill(CODE)
  await page.locator('[data-test=connect]').click()
  await page.locator('[data-test=conn-title]', { hasText: '已连接' }).waitFor()
  await page.locator('[data-test=my-ip]', { hasText: /10\.66\.0\.\d+/ }).waitFor()

  // The member list shows this node and the one the demo joined.
  await page.goto(`${urls['node-2']}#/admin`)
  const table = page.locator('[data-test=members]')
  await table.getByText('node-2(本机)').waitFor()
  for (let i = 0; i < 30 && !(await table.getByText('node-1', { exact: true }).count()); i++) {
    await page.waitForTimeout(1000)
    await page.locator('[data-test=refresh]').click()
  }
  await table.getByText('node-1', { exact: true }).waitFor()
  assert.deepEqual(errors, [])
  await page.close()

  // And the first node sees the newcomer too (it has no password).
  let names = []
  for (let i = 0; i < 30 && !names.includes('node-2'); i++) {
    names = (await members(urls['node-1'])).map((r) => r.name)
    if (!names.includes('node-2')) await new Promise((r) => setTimeout(r, 1000))
  }
  assert.ok(names.includes('node-2'), `node-1 lists ${names}`)
})
