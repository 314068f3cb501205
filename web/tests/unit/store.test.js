import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'

// The store talks to the agent only through this module.
vi.mock('../../src/api/index.js', () => ({
  api: {
    getConnStatus: vi.fn(),
    getGrpcStatus: vi.fn(),
    clientList: vi.fn(),
    frozenNodes: vi.fn(),
    getClientName: vi.fn(),
    joinByCode: vi.fn(),
    joinById: vi.fn(),
    close: vi.fn(),
    existsPwd: vi.fn(),
    speedStream: vi.fn(),
  },
}))

import { api } from '../../src/api/index.js'
import { ApiError } from '../../src/api/http.js'
import { useStore, resetStoreRuntime } from '../../src/store/index.js'
import { guard } from '../../src/router/index.js'

const rows = [
  { name: 'pc(本机)', ip: '10.1.0.1', status: '', OsName: 'linux', mode: '', rtt: 0 },
  { name: 'peer', ip: '10.1.0.2', status: '已连接', OsName: 'linux', mode: 'p2p', rtt: 3 },
]
const frozen = [{ name: 'old', ip: '10.1.0.9', status: '已冻结', OsName: 'linux', mode: '', rtt: 0 }]

// Lets pending promise callbacks run without moving the clock.
const settle = () => vi.advanceTimersByTimeAsync(0)

let store
beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-01-01T00:00:00Z'))
  vi.clearAllMocks()
  resetStoreRuntime()
  setActivePinia(createPinia())
  store = useStore()
  api.clientList.mockResolvedValue(rows)
  api.frozenNodes.mockResolvedValue(frozen)
  api.getClientName.mockResolvedValue({ name: 'pc' })
})
afterEach(() => {
  resetStoreRuntime()
  vi.useRealTimers()
})

describe('connection status', () => {
  it('polls every second while joining, then loads members at 0 s, 15 s and every 30 s', async () => {
    const start = Date.now() / 1000 - 3600
    api.getConnStatus
      .mockResolvedValueOnce({ status: 1, startTime: -62135596800 })
      .mockResolvedValueOnce({ status: 1, startTime: -62135596800 })
      .mockResolvedValue({ status: 2, startTime: start })
    await store.refreshConnStatus()
    expect(store.state).toBe(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(api.getConnStatus).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.state).toBe(2)
    await settle()
    expect(api.clientList).toHaveBeenCalledTimes(1)
    expect(store.list).toEqual([...rows, ...frozen])
    expect(store.ip).toBe('10.1.0.1')
    expect(store.time).toBe(3602) // two seconds of polling went by

    // Joined: no more status polling.
    await vi.advanceTimersByTimeAsync(10000)
    expect(api.getConnStatus).toHaveBeenCalledTimes(3)
    expect(store.time).toBe(3612)

    await vi.advanceTimersByTimeAsync(14999 - 10000)
    expect(api.clientList).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(api.clientList).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(30000)
    expect(api.clientList).toHaveBeenCalledTimes(3)
    await vi.advanceTimersByTimeAsync(30000)
    expect(api.clientList).toHaveBeenCalledTimes(4)
    expect(api.frozenNodes).toHaveBeenCalledTimes(4)
  })

  it('leaving state 2 stops the member reloads; state 0 clears ip and list', async () => {
    api.getConnStatus.mockResolvedValueOnce({ status: 2, startTime: Date.now() / 1000 })
    await store.refreshConnStatus()
    await settle()
    expect(store.list.length).toBe(3)
    api.close.mockResolvedValue(null)
    api.getConnStatus.mockResolvedValueOnce({ status: 3 }).mockResolvedValue({ status: 0, startTime: 0 })
    await store.closeNetwork()
    expect(api.close).toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.state).toBe(0)
    expect(store.ip).toBe('')
    expect(store.list).toEqual([])
    const loads = api.clientList.mock.calls.length
    await vi.advanceTimersByTimeAsync(60000)
    expect(api.clientList).toHaveBeenCalledTimes(loads)
    expect(api.getConnStatus).toHaveBeenCalledTimes(3)
  })

  it('a failed status request stops the polling', async () => {
    api.getConnStatus.mockResolvedValueOnce({ status: 1 }).mockRejectedValueOnce(new Error('x'))
    await store.refreshConnStatus()
    await vi.advanceTimersByTimeAsync(5000)
    expect(api.getConnStatus).toHaveBeenCalledTimes(2)
  })

  it('a failed join stays in state 1 until the agent leaves it', async () => {
    api.joinByCode.mockRejectedValue(new Error('加入网络失败'))
    api.getConnStatus
      .mockResolvedValueOnce({ status: 1 })
      .mockResolvedValueOnce({ status: 1 })
      .mockResolvedValueOnce({ status: 1 })
      .mockResolvedValue({ status: 0, startTime: 0 })
    const joined = store.join({ code: '123456789', networkId: '' })
    expect(store.state).toBe(1)
    await joined
    expect(api.joinByCode).toHaveBeenCalledWith('123456789')
    expect(store.state).toBe(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.state).toBe(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.state).toBe(0)
  })

  it('a saved network joins by its id', async () => {
    api.joinById.mockResolvedValue(null)
    api.getConnStatus.mockResolvedValue({ status: 2, startTime: 0 })
    await store.join({ code: 'ignored', networkId: 'uuid-1' })
    expect(api.joinById).toHaveBeenCalledWith('uuid-1')
    expect(api.joinByCode).not.toHaveBeenCalled()
  })
})

describe('control-plane flags', () => {
  it('polls every second until a request fails', async () => {
    api.getGrpcStatus
      .mockResolvedValueOnce({ grpc_status: true, stream_status: false })
      .mockResolvedValueOnce({ grpc_status: true, stream_status: true })
      .mockRejectedValueOnce(new Error('down'))
    store.startGrpcPolling()
    store.startGrpcPolling() // one poller only
    await settle()
    expect([store.grpc, store.stream]).toEqual([true, false])
    await vi.advanceTimersByTimeAsync(1000)
    expect([store.grpc, store.stream]).toEqual([true, true])
    await vi.advanceTimersByTimeAsync(1000)
    expect([store.grpc, store.stream]).toEqual([false, false])
    await vi.advanceTimersByTimeAsync(5000)
    expect(api.getGrpcStatus).toHaveBeenCalledTimes(3)
  })
})

describe('speed stream', () => {
  const busy = (retryAfterMs = 0) => new ApiError('busy', { status: 429, retryAfterMs })

  it('asks again after a refusal for want of room, backing off, until a stream runs', async () => {
    api.speedStream
      .mockRejectedValueOnce(busy())
      .mockRejectedValueOnce(busy())
      .mockRejectedValueOnce(busy(5000))
      .mockImplementationOnce(async (onSpeed) => onSpeed({ recv: 7, send: 9 }))
    store.startSpeed()
    store.startSpeed() // once per page
    await settle()
    expect(api.speedStream).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(999)
    expect(api.speedStream).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(api.speedStream).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(2000)
    expect(api.speedStream).toHaveBeenCalledTimes(3)
    // The agent's Retry-After is longer than the back-off here.
    await vi.advanceTimersByTimeAsync(4999)
    expect(api.speedStream).toHaveBeenCalledTimes(3)
    await vi.advanceTimersByTimeAsync(1)
    expect(api.speedStream).toHaveBeenCalledTimes(4)
    expect([store.downLoad, store.upLoad]).toEqual([7, 9])
    // A stream that ended is not asked for again.
    await vi.advanceTimersByTimeAsync(60000)
    expect(api.speedStream).toHaveBeenCalledTimes(4)
  })

  it('caps the pause, and gives up on any other failure', async () => {
    api.speedStream.mockRejectedValue(busy())
    store.startSpeed()
    await settle()
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000 + 8000 + 16000 + 30000)
    expect(api.speedStream).toHaveBeenCalledTimes(7)
    await vi.advanceTimersByTimeAsync(30000)
    expect(api.speedStream).toHaveBeenCalledTimes(8)
    api.speedStream.mockRejectedValue(new ApiError('no', { status: 500 }))
    await vi.advanceTimersByTimeAsync(30000)
    expect(api.speedStream).toHaveBeenCalledTimes(9)
    await vi.advanceTimersByTimeAsync(120000)
    expect(api.speedStream).toHaveBeenCalledTimes(9)
  })
})

describe('router guard', () => {
  it.each([
    ['no password', 0, '', '/admin', true],
    ['password, no token', 1, '', '/admin', '/login'],
    ['password, no token, login page', 1, '', '/login', true],
    ['password, token', 1, 'tok', '/nat', true],
  ])('%s', async (_n, exists, token, to, want) => {
    sessionStorage.clear()
    if (token) sessionStorage.setItem('token', token)
    api.existsPwd.mockResolvedValue({ exists: exists === 1 })
    expect(await guard({ path: to }, store)).toBe(want)
    expect(store.pswState).toBe(exists)
    // Known from then on: not asked again.
    await guard({ path: to }, store)
    expect(api.existsPwd).toHaveBeenCalledTimes(1)
  })

  it('lets every route pass inside the desktop wrapper', async () => {
    store.isWin = true
    expect(await guard({ path: '/admin' }, store)).toBe(true)
    expect(api.existsPwd).not.toHaveBeenCalled()
  })
})
