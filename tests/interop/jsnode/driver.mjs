// Starts node.mjs as a child process and talks its line protocol; used by
// the js-to-js self-check.
import { spawn } from 'node:child_process'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'

const script = fileURLToPath(new URL('./node.mjs', import.meta.url))

export class JsNode {
  constructor ({ prefix = [] } = {}) {
    this.proc = spawn(prefix.length ? prefix[0] : process.execPath,
      [...prefix.slice(1), ...(prefix.length ? [process.execPath] : []), script],
      { stdio: ['pipe', 'pipe', 'inherit'] })
    this.nextId = 1
    this.waiting = new Map()
    this.events = []
    this.watchers = []
    this.exited = new Promise(resolve => this.proc.on('exit', code => {
      for (const { reject } of this.waiting.values()) reject(new Error(`node exited (${code})`))
      this.waiting.clear()
      resolve(code)
    }))
    readline.createInterface({ input: this.proc.stdout }).on('line', line => {
      const m = JSON.parse(line)
      if (m.event != null) {
        this.events.push(m)
        this.watchers = this.watchers.filter(w => !w(m))
      } else if (this.waiting.has(m.id)) {
        this.waiting.get(m.id).resolve(m)
        this.waiting.delete(m.id)
      }
    })
  }

  // Sends a command; resolves with its answer (ok or not).
  call (cmd, args = {}) {
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject })
      this.proc.stdin.write(JSON.stringify({ id, cmd, ...args }) + '\n')
    })
  }

  // Like call, but throws when the answer is not ok.
  async must (cmd, args = {}) {
    const r = await this.call(cmd, args)
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`)
    return r
  }

  async start (opts = {}) {
    this.info = await this.must('start', opts)
    this.peerId = this.info.peerId
    this.addr = this.info.addrs[0]
    return this.info
  }

  // The first event (seen or still to come) named name for which pred holds.
  waitEvent (name, pred = () => true, timeoutMs = 20000) {
    const seen = this.events.find(e => e.event === name && pred(e))
    if (seen) return Promise.resolve(seen)
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${name} event within ${timeoutMs} ms`)), timeoutMs)
      this.watchers.push(e => {
        if (e.event !== name || !pred(e)) return false
        clearTimeout(timer)
        resolve(e)
        return true
      })
    })
  }

  async close () {
    this.proc.stdin.end()
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000)
    await this.exited
    clearTimeout(t)
  }
}
