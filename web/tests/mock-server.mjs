// A small stand-in for the agent's local API, for the browser tests: serves
// the built UI from dist/ and the /api/zarvex routes with in-memory state.
// /__mock/* lets a test set the state and read the calls the page made.
import http from 'node:http'
import { createDecipheriv, createHash } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

const DIST = fileURLToPath(new URL('../../dist/', import.meta.url))
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}
const AES_KEY = 'k3Yf9QzL0mN2pR4tV6xB8dH1jW5sC7eA'
const SALT = 'mock-salt-for-tests!'
const ZERO_TIME = -62135596800

// Digest as the agent stores it: the decrypted bytes keep their padding.
export const digest = (bytes) => createHash('md5').update(SALT).update(bytes).digest('hex')

function decrypt(b64, keyText) {
  if (!b64) return Buffer.alloc(0)
  const raw = Buffer.from(b64, 'base64')
  if (raw.length === 0 || raw.length % 16 !== 0 || raw.toString('base64') !== b64) throw new Error('bad transport')
  const key = Buffer.from(keyText, 'utf8')
  const d = createDecipheriv('aes-256-cbc', key, key.subarray(0, 16))
  d.setAutoPadding(false)
  return Buffer.concat([d.update(raw), d.final()])
}

function pad(text) {
  const b = Buffer.from(text, 'utf8')
  const n = 16 - (b.length % 16)
  return Buffer.concat([b, Buffer.alloc(n, n)])
}

function freshState() {
  return {
    passwordHash: '',
    tokenVersion: 0,
    status: 0,
    startTime: ZERO_TIME,
    clientName: 'office-pc',
    grpc: true,
    stream: true,
    joinDelayMs: 1200,
    joinOutcome: {}, // code or id -> 'fail'
    networks: [
      { network_id: '7d0f3c2e-1b4a-4c8e-9f6d-2a5b8c1e4f70', client_name: '研发网络', area_name: '上海', last_time: 1760000000 },
      { network_id: 'b2c4e6f8-0a1b-4c3d-8e5f-6a7b8c9d0e1f', client_name: '家庭网络', area_name: '', last_time: 1750000000 },
    ],
    members: [],
    frozen: [],
    nat: { ipFamily: 1, ip: '203.0.113.7', port: 40123, nat: 'Full cone NAT' },
    natDelayMs: 300,
    nowVersion: '20250625',
    release: { version: '20250701', url: 'https://update.zarvex.example/r/20250701', update: '1. 提升连接稳定性\n2. 修复若干已知问题' },
    downloadMs: 1500,
    // While set, a download stops short of the end (at most half done) and
    // /update does not answer: a test looks at it mid-way however slowly
    // the page gets there, then clears it.
    downloadHeld: false,
    download: null,
    speed: { recv: 1536, send: 1048576 * 2.5 },
    speedEveryMs: 300,
    calls: [],
  }
}

function defaultMembers(name) {
  const rows = [{ OsName: 'linux', ip: '10.26.0.1', mode: '', name: `${name}(本机)`, rtt: 0, status: '' }]
  for (let i = 2; i <= 12; i++) {
    rows.push({
      OsName: i % 3 ? 'linux' : 'windows',
      ip: `10.26.0.${i}`,
      mode: i % 4 ? 'p2p' : 'relay',
      name: `node-${String(i).padStart(2, '0')}`,
      rtt: 10 + i,
      status: i % 5 ? '已连接' : '未连接',
    })
  }
  return rows
}

export function startMockServer({ port = 0 } = {}) {
  let s = freshState()
  let tokenSeq = 0

  const envelope = (res, httpStatus, code, message, data = null) => {
    res.writeHead(httpStatus, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({ code, message, data }))
  }
  const ok = (res, data = null) => envelope(res, 200, 200, 'success', data)

  const readBody = (req) =>
    new Promise((resolve) => {
      const parts = []
      req.on('data', (c) => parts.push(c))
      req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')))
    })

  function tokenValid(auth) {
    const m = /^tok-(\d+)-(\d+)$/.exec(auth || '')
    return m && Number(m[2]) === s.tokenVersion
  }

  async function api(req, res, path) {
    const raw = req.method === 'POST' ? await readBody(req) : ''
    let body = null
    if (raw && /json/.test(req.headers['content-type'] || '')) {
      try {
        body = JSON.parse(raw)
      } catch {
        return envelope(res, 400, 1000, '参数验证失败')
      }
    }
    s.calls.push({ method: req.method, path, body, auth: req.headers.authorization || '', at: Date.now() })

    const open = ['GET /exists_pwd', 'GET /get_aes_key', 'POST /login', 'GET /Executable']
    const route = `${req.method} ${path}`
    if (!open.includes(route) && s.passwordHash) {
      const auth = req.headers.authorization
      if (!auth) return json(res, 401, { error: 'token is empty' })
      if (!tokenValid(auth)) return json(res, 401, { error: 'token is expired' })
    }

    switch (route) {
      case 'GET /exists_pwd':
        return ok(res, { exists: !!s.passwordHash })
      case 'GET /get_aes_key':
        return ok(res, { key: AES_KEY })
      case 'POST /login': {
        if (!s.passwordHash) return envelope(res, 400, 1003, '尚未设置密码，不需要登录')
        let plain
        try {
          plain = decrypt(body && body.pwd, AES_KEY)
        } catch {
          return envelope(res, 400, 1003, '密码解密失败')
        }
        if (digest(plain) !== s.passwordHash) return envelope(res, 400, 2001, '密码错误')
        return ok(res, { token: `tok-${++tokenSeq}-${s.tokenVersion}` })
      }
      case 'POST /set_pwd': {
        if (!body) return envelope(res, 400, 1000, '参数验证失败')
        try {
          if (s.passwordHash && digest(decrypt(body.now_pwd, AES_KEY)) !== s.passwordHash)
            return envelope(res, 400, 2001, '密码错误')
          const next = decrypt(body.pwd, AES_KEY)
          s.passwordHash = next.length ? digest(next) : ''
        } catch {
          return envelope(res, 400, 1003, '密码解密失败')
        }
        s.tokenVersion++
        return ok(res)
      }
      case 'GET /get_grpc_status':
        return ok(res, { grpc_status: s.grpc, stream_status: s.stream })
      case 'GET /get_conn_status':
        return ok(res, { status: s.status, startTime: s.startTime })
      case 'POST /join_network': {
        if (!body || (!body.network_id && !body.token)) return envelope(res, 400, 1000, 'validation failed')
        const key = body.network_id || body.token
        s.status = 1
        await new Promise((r) => setTimeout(r, s.joinDelayMs))
        if (s.joinOutcome[key] === 'fail') {
          s.status = 0
          return envelope(res, 500, 1003, '加入网络失败')
        }
        s.status = 2
        s.startTime = Math.floor(Date.now() / 1000) - 3725
        if (s.members.length === 0) s.members = defaultMembers(s.clientName)
        return ok(res)
      }
      case 'POST /close':
        s.status = 0
        return ok(res)
      case 'GET /client_list':
        return ok(res, s.status === 2 ? s.members : [])
      case 'GET /frozen_nodes':
        return ok(res, s.status === 2 ? s.frozen : [])
      case 'GET /get_client_name':
        return ok(res, { name: s.clientName })
      case 'POST /set_client_name': {
        if (!body || !body.clientName) return envelope(res, 400, 1000, 'validation failed')
        const own = s.members.find((m) => m.name === `${s.clientName}(本机)`)
        s.clientName = body.clientName
        if (own) own.name = `${s.clientName}(本机)`
        return ok(res)
      }
      case 'GET /get_tokens':
        return ok(res, s.networks)
      case 'POST /del_network':
        s.networks = s.networks.filter((n) => n.network_id !== (body && body.networkId))
        return ok(res)
      case 'GET /check_nat':
        await new Promise((r) => setTimeout(r, s.natDelayMs))
        return ok(res, s.nat)
      case 'GET /get_now_version':
        return ok(res, s.nowVersion)
      case 'GET /get_version':
        return ok(res, { version: s.release, dialog: s.release.version > s.nowVersion })
      case 'POST /update': {
        if (!body || body.url !== s.release.url || body.version !== s.release.version)
          return envelope(res, 400, 1000, 'release not announced')
        s.download = { start: Date.now() }
        await new Promise((r) => setTimeout(r, s.downloadMs))
        while (s.downloadHeld) await new Promise((r) => setTimeout(r, 50))
        return ok(res, true)
      }
      case 'POST /update_speed': {
        const d = s.download
        const pct = d ? Math.min(s.downloadHeld ? 50 : 100, ((Date.now() - d.start) / s.downloadMs) * 100) : NaN
        return ok(res, { percent: pct.toFixed(2) })
      }
      case 'GET /restart':
        return ok(res)
      case 'GET /get_speed_sse': {
        if (s.status !== 2) return envelope(res, 500, 1003, '获取网卡名称失败')
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' })
        const send = () => res.write(`data: ${JSON.stringify({ code: 200, message: 'success', data: s.speed })}\n\n`)
        send()
        const t = setInterval(send, s.speedEveryMs)
        req.on('close', () => clearInterval(t))
        return
      }
      default:
        return json(res, 404, { error: 'not found' })
    }
  }

  function json(res, status, obj) {
    res.writeHead(status, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(obj))
  }

  async function control(req, res, path) {
    if (path === '/reset') {
      s = freshState()
      return json(res, 200, {})
    }
    if (path === '/state' && req.method === 'POST') {
      const patch = JSON.parse((await readBody(req)) || '{}')
      if (patch.password !== undefined) {
        s.passwordHash = patch.password ? digest(pad(patch.password)) : ''
        delete patch.password
      }
      if (patch.joined) {
        s.status = 2
        s.startTime = Math.floor(Date.now() / 1000) - 90061
        s.members = defaultMembers(s.clientName)
        delete patch.joined
      }
      Object.assign(s, patch)
      return json(res, 200, {})
    }
    if (path === '/calls') return json(res, 200, s.calls)
    return json(res, 404, {})
  }

  async function serveStatic(req, res, path) {
    let rel = path === '/' ? 'index.html' : path.slice(1)
    rel = normalize(rel)
    if (rel.startsWith('..')) return json(res, 404, {})
    try {
      const data = await readFile(join(DIST, rel))
      res.writeHead(200, { 'Content-Type': TYPES[extname(rel)] || 'application/octet-stream' })
      res.end(data)
    } catch {
      res.writeHead(404)
      res.end()
    }
  }

  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    const handle = path.startsWith('/api/zarvex/')
      ? api(req, res, path.slice('/api/zarvex'.length))
      : path.startsWith('/__mock/')
        ? control(req, res, path.slice('/__mock'.length))
        : serveStatic(req, res, path)
    handle.catch((err) => {
      if (!res.headersSent) json(res, 500, { error: String(err) })
    })
  })

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () =>
          new Promise((r) => {
            server.closeAllConnections()
            server.close(() => r())
          }),
      })
    })
  })
}

// Run by hand: node tests/mock-server.mjs [port]
if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  startMockServer({ port: Number(process.argv[2] || 0) }).then(({ url }) => console.log(`mock agent at ${url}`))
}
