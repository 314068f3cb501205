import { defineStore } from 'pinia'
import { api } from '../api/index.js'
import { findOwnIp } from '../utils/format.js'
import { isDesktopWrapper } from '../utils/bridge.js'
import { isBusy } from '../api/http.js'

// Agent connection states.
export const IDLE = 0
export const JOINING = 1
export const JOINED = 2
export const CLOSING = 3

export const GRPC_POLL_MS = 1000
export const STATUS_POLL_MS = 1000
export const MEMBERS_FIRST_RELOAD_MS = 15000
export const MEMBERS_RELOAD_MS = 30000
// A refused speed stream is asked for again after this, doubling up to the
// cap (or after the agent's Retry-After, when longer).
export const SPEED_RETRY_FIRST_MS = 1000
export const SPEED_RETRY_MAX_MS = 30000

const MOBILE_WIDTH = 600

// Timers are kept outside the reactive state.
const timers = {
  grpc: null,
  status: null,
  membersFirst: null,
  membersEvery: null,
  clock: null,
  speed: null,
}
let grpcRunning = false
let speedStarted = false

function clearTimer(name, kind = 'timeout') {
  if (timers[name] !== null) {
    if (kind === 'interval') clearInterval(timers[name])
    else clearTimeout(timers[name])
    timers[name] = null
  }
}

const nowSeconds = () => Math.floor(Date.now() / 1000)

export const useStore = defineStore('main', {
  state: () => ({
    state: IDLE,
    version: '测试版本',
    ip: '',
    time: 0,
    list: [],
    downLoad: 0,
    upLoad: 0,
    startTime: 0,
    pswState: -1,
    grpc: false,
    stream: false,
    clientName: '',
    nat: { nat: '', ip: '', checked: false, loading: false },
    upgrade: {
      dialog: false,
      record: null,
      progressVisible: false,
      percent: 0,
      downloading: false,
    },
    mobile: typeof window !== 'undefined' ? window.innerWidth < MOBILE_WIDTH : false,
    isWin: isDesktopWrapper(),
  }),

  actions: {
    trackWidth() {
      const update = () => {
        this.mobile = window.innerWidth < MOBILE_WIDTH
      }
      window.addEventListener('resize', update)
      update()
    },

    async loadPswState() {
      const data = await api.existsPwd()
      this.pswState = data && data.exists ? 1 : 0
    },

    // Control-plane link flags, every second until a request fails.
    startGrpcPolling() {
      if (grpcRunning) return
      grpcRunning = true
      const tick = async () => {
        try {
          const s = await api.getGrpcStatus()
          this.grpc = !!(s && s.grpc_status)
          this.stream = !!(s && s.stream_status)
        } catch {
          grpcRunning = false
          this.grpc = false
          this.stream = false
          return
        }
        timers.grpc = setTimeout(tick, GRPC_POLL_MS)
      }
      tick()
    },

    stopGrpcPolling() {
      clearTimer('grpc')
      grpcRunning = false
    },

    // Asks the agent for its state; keeps asking every second while it is
    // joining or closing, and stops on the first failure.
    async refreshConnStatus() {
      clearTimer('status')
      let s
      try {
        s = await api.getConnStatus()
      } catch {
        return
      }
      this.applyStatus(s || {})
      if (this.state !== IDLE && this.state !== JOINED) {
        clearTimer('status')
        timers.status = setTimeout(() => this.refreshConnStatus(), STATUS_POLL_MS)
      }
    },

    applyStatus({ status, startTime }) {
      if (status === IDLE) {
        this.ip = ''
        this.list = []
      }
      if (status === JOINED) this.startTime = Number(startTime) || 0
      this.setState(Number(status) || 0)
    },

    setState(next) {
      const prev = this.state
      this.state = next
      if (next === JOINED && prev !== JOINED) this.onJoined()
      if (next !== JOINED && prev === JOINED) this.stopJoinedTimers()
    },

    onJoined() {
      this.stopJoinedTimers()
      this.loadMembers()
      timers.membersFirst = setTimeout(() => {
        timers.membersFirst = null
        this.loadMembers()
        timers.membersEvery = setInterval(() => this.loadMembers(), MEMBERS_RELOAD_MS)
      }, MEMBERS_FIRST_RELOAD_MS)
      const tickClock = () => {
        this.time = Math.max(0, nowSeconds() - this.startTime)
      }
      tickClock()
      timers.clock = setInterval(tickClock, 1000)
    },

    stopJoinedTimers() {
      clearTimer('membersFirst')
      clearTimer('membersEvery', 'interval')
      clearTimer('clock', 'interval')
    },

    // Member rows with the frozen ones appended; the own row gives `ip`.
    async loadMembers() {
      try {
        const rows = (await api.clientList()) || []
        const frozen = (await api.frozenNodes()) || []
        const name = await api.getClientName()
        this.clientName = (name && name.name) || ''
        if (this.state !== JOINED) return
        this.list = [...rows, ...frozen]
        this.ip = findOwnIp(rows, this.clientName)
      } catch {
        // The client has shown the reason.
      }
    },

    // Starts a join; `code` wins over `networkId` only when the id is empty.
    async join({ code, networkId }) {
      this.setState(JOINING)
      const sent = networkId ? api.joinById(networkId) : api.joinByCode(code)
      this.refreshConnStatus()
      try {
        await sent
      } catch {
        // Shown already; the status poll tells where the agent is.
      } finally {
        this.refreshConnStatus()
      }
    },

    async closeNetwork() {
      this.setState(CLOSING)
      try {
        await api.close()
      } catch {
        // Shown already.
      } finally {
        this.refreshConnStatus()
      }
    },

    // The live rates, once per page load. When the agent refuses the stream
    // for want of room (other tabs hold theirs), it is asked for again with
    // a growing pause; any other end is final for this page.
    startSpeed() {
      if (speedStarted) return
      speedStarted = true
      let wait = SPEED_RETRY_FIRST_MS
      const open = () => {
        timers.speed = null
        api
          .speedStream((d) => {
            wait = SPEED_RETRY_FIRST_MS
            this.downLoad = Number(d.recv) || 0
            this.upLoad = Number(d.send) || 0
          })
          .catch((err) => {
            if (!isBusy(err) || !speedStarted) return
            timers.speed = setTimeout(open, Math.max(wait, err.retryAfterMs || 0))
            wait = Math.min(wait * 2, SPEED_RETRY_MAX_MS)
          })
      }
      open()
    },

    async checkNat() {
      this.nat.loading = true
      try {
        const r = await api.checkNat()
        this.nat.nat = (r && r.nat) || ''
        this.nat.ip = (r && r.ip) || ''
        this.nat.checked = true
      } catch {
        // Shown already.
      } finally {
        this.nat.loading = false
      }
    },
  },
})

// For tests: forget timers and flags between cases.
export function resetStoreRuntime() {
  for (const k of Object.keys(timers)) {
    clearTimeout(timers[k])
    clearInterval(timers[k])
    timers[k] = null
  }
  grpcRunning = false
  speedStarted = false
}
