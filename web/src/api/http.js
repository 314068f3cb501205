import axios from 'axios'
import { getToken, clearToken } from '../utils/token.js'
import { getBridge } from '../utils/bridge.js'

export const BASE = '/api'
export const TIMEOUT_MS = 20000

export const MSG_LOGIN_FIRST = '请先登录'
export const MSG_FAILED = '请求失败'
export const MSG_NETWORK = '网络错误'

// The error every failed call rejects with; its message has already been
// shown to the user.
export class ApiError extends Error {
  constructor(message, { code, status, retryAfterMs = 0 } = {}) {
    super(message)
    this.name = 'ApiError'
    this.code = code
    this.status = status
    this.retryAfterMs = retryAfterMs
  }
}

// True for a refusal that asks to be tried again later (a busy agent).
export function isBusy(err) {
  return err instanceof ApiError && (err.status === 429 || err.status === 503)
}

// Creates the API client. `notify(text)` shows an error to the user and
// `navigate(path)` moves the router; both are injected so the rules can be
// tested without a page (as can `adapter`, axios's transport).
export function createClient({ notify = () => {}, navigate = () => {}, adapter } = {}) {
  const http = axios.create({ baseURL: BASE, timeout: TIMEOUT_MS, ...(adapter ? { adapter } : {}) })

  http.interceptors.request.use((config) => {
    const token = getToken()
    if (token) config.headers.Authorization = token
    return config
  })

  function fail(message, path, info) {
    if (path !== undefined) {
      clearToken()
      navigate(path)
    }
    notify(message)
    return new ApiError(message, info)
  }

  // Reads an envelope that came with HTTP 200.
  function readEnvelope(body, status) {
    const code = body && typeof body === 'object' ? body.code : undefined
    if (code === 200) return body.data
    if (code === 401) throw fail(MSG_LOGIN_FIRST, '/', { code, status })
    throw fail((body && body.message) || MSG_FAILED, undefined, { code, status })
  }

  // Reads a refused request: HTTP 401 or an error body whose code is 401
  // goes back to the login page.
  function readHttpError(status, body) {
    if (status === 401 || (body && body.code === 401)) {
      return fail(MSG_LOGIN_FIRST, '/login', { code: body && body.code, status })
    }
    return fail((body && body.message) || MSG_FAILED, undefined, { code: body && body.code, status })
  }

  async function request(method, path, body) {
    const bridge = getBridge()
    if (bridge) {
      let env
      try {
        env = await bridge.request(method, BASE + path, body)
      } catch {
        throw fail(MSG_NETWORK)
      }
      return readEnvelope(env, 200)
    }
    let res
    try {
      res = await http.request({
        method,
        url: path,
        data: body,
        headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
      })
    } catch (err) {
      if (err && err.response) throw readHttpError(err.response.status, err.response.data)
      throw fail(MSG_NETWORK)
    }
    return readEnvelope(res.data, res.status)
  }

  // Opens a streamed GET or POST with the stored token and feeds the body text
  // to onText as it arrives. Resolves when the body ends; `signal` aborts it.
  async function stream(method, path, onText, { signal } = {}) {
    const bridge = getBridge()
    if (bridge) {
      // The wrapper streams only when it offers a way to.
      if (typeof bridge.stream === 'function') await bridge.stream(method, BASE + path, onText)
      return
    }
    const headers = {}
    const token = getToken()
    if (token) headers.Authorization = token
    let res
    try {
      res = await fetch(BASE + path, { method, headers, signal })
    } catch (err) {
      if (signal && signal.aborted) return
      throw fail(MSG_NETWORK)
    }
    if (!res.ok) {
      let body = null
      try {
        body = await res.json()
      } catch {
        body = null
      }
      // The agent has no room for another stream just now (other tabs hold
      // theirs): the caller tries again later, so nothing is shown.
      if (res.status === 429 || res.status === 503) {
        const retryAfter = Number(res.headers.get('Retry-After'))
        throw new ApiError((body && body.message) || MSG_FAILED, {
          code: body && body.code,
          status: res.status,
          retryAfterMs: Number.isFinite(retryAfter) && retryAfter > 0 ? retryAfter * 1000 : 0,
        })
      }
      throw readHttpError(res.status, body)
    }
    if (!res.body) {
      onText(await res.text())
      return
    }
    const reader = res.body.getReader()
    const decoder = new TextDecoder()
    try {
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        onText(decoder.decode(value, { stream: true }))
      }
    } catch (err) {
      if (signal && signal.aborted) return
      throw fail(MSG_NETWORK)
    }
  }

  return {
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body),
    stream,
    readEnvelope,
  }
}
