import { describe, it, expect, beforeEach, vi } from 'vitest'
import { AxiosError } from 'axios'
import { createClient, ApiError } from '../../src/api/http.js'
import { createZarvexApi } from '../../src/api/zarvex.js'

// A transport that answers from a table and records what was sent.
function fakeTransport(answer) {
  const sent = []
  const adapter = async (config) => {
    sent.push(config)
    const r = answer(config)
    if (r === 'no-reply') throw new AxiosError('Network Error', 'ERR_NETWORK', config, {})
    const response = { data: r.body, status: r.status, statusText: '', headers: {}, config }
    if (r.status >= 300) throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, response)
    return response
  }
  return { adapter, sent }
}

function setup(answer) {
  const notify = vi.fn()
  const navigate = vi.fn()
  const t = fakeTransport(answer)
  const client = createClient({ notify, navigate, adapter: t.adapter })
  return { client, api: createZarvexApi(client), notify, navigate, sent: t.sent }
}

beforeEach(() => sessionStorage.clear())

describe('requests', () => {
  it('sends JSON under /api with the stored token unchanged and a 20 s limit', async () => {
    sessionStorage.setItem('token', 'abc.def.ghi')
    const { api, sent } = setup(() => ({ status: 200, body: { code: 200, message: 'success', data: null } }))
    await api.joinByCode('123456789')
    const c = sent[0]
    expect(c.baseURL + c.url).toBe('/api/zarvex/join_network')
    expect(c.method).toBe('post')
    expect(c.timeout).toBe(20000)
    expect(c.headers.Authorization).toBe('abc.def.ghi')
    expect(c.headers['Content-Type']).toBe('application/json')
    expect(JSON.parse(c.data)).toEqual({ token: '123456789' })
  })

  it('sends no Authorization header without a token', async () => {
    const { api, sent } = setup(() => ({ status: 200, body: { code: 200, message: 'success', data: { exists: false } } }))
    expect(await api.existsPwd()).toEqual({ exists: false })
    expect(sent[0].headers.Authorization).toBeUndefined()
  })

  it.each([
    ['join by id', (a) => a.joinById('u-1'), '/join_network', { network_id: 'u-1' }],
    ['rename', (a) => a.setClientName('pc'), '/set_client_name', { clientName: 'pc' }],
    ['delete network', (a) => a.delNetwork('u-2'), '/del_network', { networkId: 'u-2' }],
    ['set password', (a) => a.setPwd('N', ''), '/set_pwd', { pwd: 'N', now_pwd: '' }],
    ['login', (a) => a.login('P'), '/login', { pwd: 'P' }],
  ])('%s posts the keys the agent reads', async (_n, call, path, body) => {
    const { api, sent } = setup(() => ({ status: 200, body: { code: 200, message: 'success', data: null } }))
    await call(api)
    expect(sent[0].url).toBe(`/zarvex${path}`)
    expect(JSON.parse(sent[0].data)).toEqual(body)
  })
})

describe('replies', () => {
  const cases = [
    {
      name: 'envelope 200 yields data',
      reply: { status: 200, body: { code: 200, message: 'success', data: { key: 'K' } } },
      data: { key: 'K' },
    },
    {
      name: 'envelope 401 clears the token and goes to /',
      reply: { status: 200, body: { code: 401, message: 'x', data: null } },
      shown: '请先登录',
      to: '/',
    },
    {
      name: 'other envelope code shows its message',
      reply: { status: 200, body: { code: 1003, message: '关闭网络失败', data: null } },
      shown: '关闭网络失败',
    },
    {
      name: 'envelope without message',
      reply: { status: 200, body: { code: 1003 } },
      shown: '请求失败',
    },
    {
      name: 'HTTP 401 from the token check goes to /login',
      reply: { status: 401, body: { error: 'token is expired' } },
      shown: '请先登录',
      to: '/login',
    },
    {
      name: 'error body with code 401 goes to /login',
      reply: { status: 500, body: { code: 401, message: 'no' } },
      shown: '请先登录',
      to: '/login',
    },
    {
      name: 'HTTP 400 shows the envelope message',
      reply: { status: 400, body: { code: 2001, message: '密码错误', data: null } },
      shown: '密码错误',
    },
    {
      name: 'HTTP 500 without a message',
      reply: { status: 500, body: 'Internal Server Error' },
      shown: '请求失败',
    },
    { name: 'no reply at all', reply: 'no-reply', shown: '网络错误' },
  ]

  it.each(cases)('$name', async ({ reply, data, shown, to }) => {
    sessionStorage.setItem('token', 'tok')
    sessionStorage.setItem('other', 'x')
    const { client, notify, navigate } = setup(() => reply)
    const p = client.get('/zarvex/get_tokens')
    if (shown === undefined) {
      await expect(p).resolves.toEqual(data)
      expect(notify).not.toHaveBeenCalled()
      return
    }
    await expect(p).rejects.toBeInstanceOf(ApiError)
    expect(notify).toHaveBeenCalledWith(shown)
    if (to) {
      expect(navigate).toHaveBeenCalledWith(to)
      expect(sessionStorage.length).toBe(0)
    } else {
      expect(navigate).not.toHaveBeenCalled()
      expect(sessionStorage.getItem('token')).toBe('tok')
    }
  })
})

describe('streams', () => {
  function streamResponse(chunks, init = {}) {
    const enc = new TextEncoder()
    const body = new ReadableStream({
      start(c) {
        for (const ch of chunks) c.enqueue(enc.encode(ch))
        c.close()
      },
    })
    return new Response(body, { status: 200, ...init })
  }

  it('reads speed events split anywhere, with the token header', async () => {
    sessionStorage.setItem('token', 'tok')
    const ev = (r, s) => `data: ${JSON.stringify({ code: 200, message: 'success', data: { recv: r, send: s } })}\n\n`
    const all = ev(0, 0) + ev(1536, 10) + ev(5, 6)
    const fetchMock = vi.fn(async () => streamResponse([all.slice(0, 7), all.slice(7, 80), all.slice(80)]))
    vi.stubGlobal('fetch', fetchMock)
    const { api } = setup(() => ({ status: 200, body: {} }))
    const got = []
    await api.speedStream((d) => got.push(d))
    expect(got).toEqual([{ recv: 0, send: 0 }, { recv: 1536, send: 10 }, { recv: 5, send: 6 }])
    expect(fetchMock.mock.calls[0][0]).toBe('/api/zarvex/get_speed_sse')
    expect(fetchMock.mock.calls[0][1].headers.Authorization).toBe('tok')
    vi.unstubAllGlobals()
  })

  it('a refused stream follows the 401 rule', async () => {
    sessionStorage.setItem('token', 'tok')
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ error: 'token parse error' }), { status: 401 }))
    const { api, notify, navigate } = setup(() => ({ status: 200, body: {} }))
    await expect(api.speedStream(() => {})).rejects.toBeInstanceOf(ApiError)
    expect(notify).toHaveBeenCalledWith('请先登录')
    expect(navigate).toHaveBeenCalledWith('/login')
    expect(sessionStorage.getItem('token')).toBeNull()
    vi.unstubAllGlobals()
  })

  it('a stream refused for want of room rejects quietly, with the wait the agent asks', async () => {
    vi.stubGlobal(
      'fetch',
      async () =>
        new Response(JSON.stringify({ code: 1003, message: '事件流过多，请先关闭其他页面', data: null }), {
          status: 429,
          headers: { 'Retry-After': '2' },
        }),
    )
    const { api, notify, navigate } = setup(() => ({ status: 200, body: {} }))
    const err = await api.speedStream(() => {}).catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect([err.status, err.retryAfterMs]).toEqual([429, 2000])
    expect(notify).not.toHaveBeenCalled()
    expect(navigate).not.toHaveBeenCalled()
    vi.unstubAllGlobals()
  })

  it('reads the download percent from the posted progress route', async () => {
    const env = (p) => JSON.stringify({ code: 200, message: 'success', data: { percent: p } })
    const fetchMock = vi.fn(async () => streamResponse([env('42.17').slice(0, 10), env('42.17').slice(10)]))
    vi.stubGlobal('fetch', fetchMock)
    const { api } = setup(() => ({ status: 200, body: {} }))
    expect(await api.updateProgress()).toBeCloseTo(42.17)
    expect(fetchMock.mock.calls[0][0]).toBe('/api/zarvex/update_speed')
    expect(fetchMock.mock.calls[0][1].method).toBe('POST')
    vi.unstubAllGlobals()
  })
})
