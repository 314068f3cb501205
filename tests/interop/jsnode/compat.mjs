// Gaps between Node 20 and what the libp2p modules expect. Imported before
// any of them.

// ES2024 Promise.withResolvers (Node >= 22 has it built in).
if (typeof Promise.withResolvers !== 'function') {
  Object.defineProperty(Promise, 'withResolvers', {
    configurable: true,
    writable: true,
    value: function () {
      let resolve, reject
      const promise = new this((res, rej) => { resolve = res; reject = rej })
      return { promise, resolve, reject }
    }
  })
}

// The WebSocket dialer uses the global WebSocket, which Node 20 has only
// behind a flag. The ws package's client behaves the same for our use.
export async function ensureWebSocket () {
  if (typeof globalThis.WebSocket === 'function') return
  const { WebSocket } = await import('ws')
  globalThis.WebSocket = WebSocket
}
