// A js-libp2p node that tests drive over stdin/stdout: one JSON command per
// input line, one JSON answer or event per output line. See README.md.
//
// It listens on and dials only what it is told: nothing listens until
// "start" names addresses, and a connection gater refuses every dial to an
// address outside loopback and the prefixes "start" allows.
import { ensureWebSocket } from './compat.mjs'
import net from 'node:net'
import readline from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { autoNAT } from '@libp2p/autonat'
import { dcutr } from '@libp2p/dcutr'
import { mdns } from '@libp2p/mdns'
import {
  generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf, publicKeyFromProtobuf, publicKeyToProtobuf
} from '@libp2p/crypto/keys'
import { peerIdFromPublicKey, peerIdFromString, peerIdFromMultihash } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import * as Digest from 'multiformats/hashes/digest'
import { base58btc } from 'multiformats/bases/base58'
import { sha256 } from 'multiformats/hashes/sha2'

const MAX_MESSAGE = 16 * 1024 * 1024
const STREAM_LIMIT = 4096

let node = null
let startOpts = {}
const dialAllow = new net.BlockList()
dialAllow.addSubnet('127.0.0.0', 8, 'ipv4')
dialAllow.addAddress('::1', 'ipv6')

// ---- output -----------------------------------------------------------

function jsonable (v) {
  return JSON.stringify(v, (_k, x) => {
    if (typeof x === 'bigint') return Number(x)
    if (x instanceof Uint8Array) return hex(x)
    return x
  })
}
function out (obj) { process.stdout.write(jsonable(obj) + '\n') }
function event (name, fields) { out({ event: name, ts: Date.now(), ...fields }) }
function errText (e) { return e == null ? 'unknown error' : (e.name && e.name !== 'Error' ? `${e.name}: ${e.message}` : String(e.message ?? e)) }

const hex = b => Buffer.from(b).toString('hex')
const unhex = s => {
  if (typeof s !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(s)) throw new Error('expected hex text')
  return new Uint8Array(Buffer.from(s, 'hex'))
}

// ---- length-prefixed messages (unsigned varint prefix) -----------------

function varint (n) {
  const b = []
  while (n >= 0x80) { b.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  b.push(n)
  return Buffer.from(b)
}

class LpReader {
  constructor (stream, max = MAX_MESSAGE) {
    this.it = stream[Symbol.asyncIterator]()
    this.buf = Buffer.alloc(0)
    this.max = max
  }

  async more () {
    const { value, done } = await this.it.next()
    if (done) return false
    const chunk = value.subarray ? value.subarray() : value
    this.buf = this.buf.length === 0 ? Buffer.from(chunk) : Buffer.concat([this.buf, chunk])
    return true
  }

  // The next message, or null at a clean end before a new message.
  async read () {
    for (;;) {
      let n = 0; let shift = 0; let i = 0
      for (; i < this.buf.length && i < 9; i++) {
        n += (this.buf[i] & 0x7f) * 2 ** shift
        shift += 7
        if ((this.buf[i] & 0x80) === 0) break
      }
      if (i < this.buf.length && (this.buf[i] & 0x80) === 0) {
        if (n > this.max) throw new Error(`message of ${n} bytes exceeds ${this.max}`)
        const start = i + 1
        while (this.buf.length < start + n) {
          if (!await this.more()) throw new Error('stream ended inside a message')
        }
        const msg = this.buf.subarray(start, start + n)
        this.buf = this.buf.subarray(start + n)
        return msg
      }
      if (i >= 9) throw new Error('bad length prefix')
      if (!await this.more()) {
        if (this.buf.length === 0) return null
        throw new Error('stream ended inside a length prefix')
      }
    }
  }
}

async function send (stream, bytes) {
  if (!stream.send(bytes)) await stream.onDrain()
}
async function writeLp (stream, msg) { await send(stream, Buffer.concat([varint(msg.length), msg])) }

// ---- a minimal protobuf codec for the raw kad and AutoNAT requests ------

function pbField (num, wire, body) {
  const tag = varint(num * 8 + wire)
  if (wire === 0) return Buffer.concat([tag, varint(body)])
  return Buffer.concat([tag, varint(body.length), body])
}
function pbParse (buf) {
  const fields = []
  let i = 0
  const rv = () => {
    let n = 0; let shift = 0
    for (;;) {
      if (i >= buf.length) throw new Error('truncated protobuf')
      const b = buf[i++]
      n += (b & 0x7f) * 2 ** shift
      shift += 7
      if ((b & 0x80) === 0) return n
      if (shift > 63) throw new Error('bad varint')
    }
  }
  while (i < buf.length) {
    const key = rv(); const num = Math.floor(key / 8); const wire = key % 8
    if (wire === 0) fields.push({ num, value: rv() })
    else if (wire === 2) {
      const len = rv()
      if (i + len > buf.length) throw new Error('truncated protobuf')
      fields.push({ num, bytes: buf.subarray(i, i + len) }); i += len
    } else if (wire === 1) { i += 8 } else if (wire === 5) { i += 4 } else throw new Error(`wire type ${wire}`)
  }
  return fields
}

// ---- targets and connections --------------------------------------------

function target (args) {
  if (args.addr) return multiaddr(args.addr)
  if (args.peer) return peerIdFromString(args.peer)
  throw new Error('needs "addr" or "peer"')
}

function connInfo (c) {
  if (c == null) return null
  return {
    id: c.id,
    remoteAddr: c.remoteAddr.toString(),
    remotePeer: c.remotePeer.toString(),
    direction: c.direction,
    status: c.status,
    multiplexer: c.multiplexer,
    encryption: c.encryption,
    limited: c.limits != null,
    limits: c.limits ?? null,
    streams: c.streams?.length ?? 0
  }
}

function dialAllowed (ma) {
  for (const c of ma.getComponents()) {
    if (c.name === 'ip4') return dialAllow.check(c.value, 'ipv4')
    if (c.name === 'ip6') return dialAllow.check(c.value, 'ipv6')
    if (c.name.startsWith('dns')) return false
    if (c.name === 'p2p-circuit') return true // through a relay we already reach
  }
  return false
}

async function connectionTo (args) {
  const t = target(args)
  return node.dial(t, { signal: AbortSignal.timeout(args.timeout ?? 30000) })
}

// ---- the echo protocol ----------------------------------------------------

async function serveEcho (stream, connection) {
  const r = new LpReader(stream)
  let messages = 0; let bytes = 0; let ok = true; let error
  try {
    for (;;) {
      const m = await r.read()
      if (m === null) break
      messages++; bytes += m.length
      await writeLp(stream, m)
    }
    await stream.close()
  } catch (e) {
    ok = false; error = errText(e)
    stream.abort(e instanceof Error ? e : new Error(String(e)))
  }
  if (startOpts.echoEvents !== false) {
    event('echo:stream', { protocol: stream.protocol, peer: connection.remotePeer.toString(), messages, bytes, ok, error, connection: connInfo(connection) })
  }
}

function randomMessage (size) {
  const b = Buffer.allocUnsafe(size)
  for (let i = 0; i < size; i += 65536) b.set(crypto.getRandomValues(new Uint8Array(Math.min(65536, size - i))), i)
  return b
}

// Distinct messages an echo stream sends in turn, made before the clock
// starts (as the C++ node does): at most 64, about 16 MiB in all, never
// fewer than two so that an echo out of order shows.
function messagePool (count, size) {
  const n = Math.max(1, Math.min(count, Math.max(2, Math.min(64, Math.floor((16 << 20) / Math.max(1, size))))))
  return Array.from({ length: n }, () => randomMessage(size))
}

// One stream: count messages of size bytes from pool, window in flight, each
// echo compared with what was sent.
async function echoOnStream (stream, count, pool, window) {
  const r = new LpReader(stream)
  const pending = []
  let wake = null
  let matched = 0; let mismatched = 0; let received = 0
  const rtts = []
  const reader = (async () => {
    for (let i = 0; i < count; i++) {
      const m = await r.read()
      if (m === null) throw new Error(`stream ended after ${received} echoes`)
      received++
      const want = pending.shift()
      rtts.push(performance.now() - want.sent)
      if (want.msg.equals(m)) matched++; else mismatched++
      if (wake) { const w = wake; wake = null; w() }
    }
  })()
  let failed = null
  reader.catch(e => { failed = e; if (wake) { const w = wake; wake = null; w() } })
  for (let i = 0; i < count && failed == null; i++) {
    while (pending.length >= window && failed == null) await new Promise(resolve => { wake = resolve })
    if (failed != null) break
    const m = pool[i % pool.length]
    pending.push({ msg: m, sent: performance.now() })
    await writeLp(stream, m)
  }
  await reader
  await stream.close()
  return { received, matched, mismatched, rtts }
}

async function cmdEcho (args) {
  const count = args.count ?? 10; const size = args.size ?? 64; const window = Math.max(1, args.window ?? 1)
  const streams = Math.max(1, args.streams ?? 1)
  const started = performance.now()
  const conn = await connectionTo(args)
  const per = Math.floor(count / streams)
  const counts = Array.from({ length: streams }, (_, i) => i === streams - 1 ? count - per * (streams - 1) : per)
  const pools = counts.map(n => messagePool(n, size))
  const opened = performance.now()
  const cpu0 = process.cpuUsage()
  const results = await Promise.all(counts.map(async (n, i) => {
    const s = await conn.newStream(args.protocol, { maxOutboundStreams: STREAM_LIMIT, runOnLimitedConnection: true, signal: AbortSignal.timeout(args.timeout ?? 30000) })
    return echoOnStream(s, n, pools[i], window)
  }))
  const elapsed = performance.now() - opened
  const cpu = process.cpuUsage(cpu0)
  const sum = k => results.reduce((a, x) => a + x[k], 0)
  const matched = sum('matched')
  const rtts = results.flatMap(x => x.rtts).sort((a, b) => a - b)
  const pct = q => rtts.length ? rtts[Math.min(rtts.length - 1, Math.floor(q * rtts.length))] : null
  return {
    ok: matched === count,
    count,
    received: sum('received'),
    matched,
    mismatched: sum('mismatched'),
    open_ms: opened - started,
    elapsed_ms: elapsed,
    throughput_mbit_s: (2 * matched * size * 8) / (elapsed * 1000),
    // This process's CPU time from the first byte sent to the last echo.
    cpu_ms: (cpu.user + cpu.system) / 1000,
    rtt_ms: rtts.length ? { min: rtts[0], avg: rtts.reduce((a, x) => a + x, 0) / rtts.length, p50: pct(0.5), p90: pct(0.9), p99: pct(0.99), max: rtts[rtts.length - 1] } : null,
    connection: connInfo(conn)
  }
}

// count streams opened at once on one connection; each sends one message
// and reads its echo. Reports how each ended.
async function cmdStreams (args) {
  const count = args.count ?? 100; const size = args.size ?? 16
  const conn = await connectionTo(args)
  const signal = AbortSignal.timeout(args.timeout ?? 30000)
  const errors = {}
  let opened = 0; let echoed = 0; let reset = 0; let failed = 0
  await Promise.all(Array.from({ length: count }, async () => {
    let s
    try {
      s = await conn.newStream(args.protocol, { maxOutboundStreams: STREAM_LIMIT + count, runOnLimitedConnection: true, negotiateFully: args.optimistic !== true, signal })
      opened++
      const msg = randomMessage(size)
      await writeLp(s, msg)
      const m = await new LpReader(s).read()
      if (m === null || !msg.equals(m)) throw new Error('no echo')
      echoed++
      await s.close()
    } catch (e) {
      const text = errText(e)
      if (/reset/i.test(text) || s?.status === 'reset') reset++; else failed++
      errors[text] = (errors[text] ?? 0) + 1
      s?.abort(e instanceof Error ? e : new Error(text))
    }
  }))
  return { ok: echoed === count, count, opened, echoed, reset, failed, errors, connection: connInfo(conn) }
}

// ---- kad ----------------------------------------------------------------

function dht () {
  if (node.services.dht == null) throw new Error('started without "dht"')
  return node.services.dht
}

function keyBytes (args) {
  if (args.key != null) return unhex(args.key)
  if (args.target != null) return peerIdFromString(args.target).toMultihash().bytes
  return node.peerId.toMultihash().bytes
}

function pbPeer (bytes) {
  const p = { id: null, addrs: [], connection: 0 }
  for (const f of pbParse(bytes)) {
    if (f.num === 1 && f.bytes) {
      try { p.id = peerIdFromMultihash(Digest.decode(f.bytes)).toString() } catch { p.id = 'invalid:' + hex(f.bytes) }
    } else if (f.num === 2 && f.bytes) {
      try { p.addrs.push(multiaddr(f.bytes).toString()) } catch { p.addrs.push('invalid:' + hex(f.bytes)) }
    } else if (f.num === 3 && f.value != null) p.connection = f.value
  }
  return p
}

// One FIND_NODE request on a new stream, encoded by hand so that the answer
// is exactly what the remote sent.
async function cmdFindNode (args) {
  const conn = await connectionTo(args)
  const proto = args.protocol ?? startOpts.dht?.protocol ?? '/ipfs/kad/1.0.0'
  const s = await conn.newStream(proto, { signal: AbortSignal.timeout(args.timeout ?? 30000) })
  const t0 = performance.now()
  await writeLp(s, Buffer.concat([pbField(1, 0, 4), pbField(2, 2, Buffer.from(keyBytes(args))), pbField(10, 0, 0)]))
  const resp = await new LpReader(s).read()
  const rtt = performance.now() - t0
  await s.close()
  if (resp === null) throw new Error('no FIND_NODE response')
  let type = null; const closer = []
  for (const f of pbParse(resp)) {
    if (f.num === 1 && f.value != null) type = f.value
    if (f.num === 8 && f.bytes) closer.push(pbPeer(f.bytes))
  }
  return { ok: true, peer: conn.remotePeer.toString(), protocol: proto, responseType: type, closerPeers: closer, rtt_ms: rtt }
}

async function cmdClosest (args) {
  const peers = []; let responses = 0; const errors = []
  for await (const ev of dht().getClosestPeers(keyBytes(args), { signal: AbortSignal.timeout(args.timeout ?? 30000) })) {
    if (ev.name === 'FINAL_PEER') peers.push({ id: ev.peer.id.toString(), addrs: ev.peer.multiaddrs.map(String) })
    else if (ev.name === 'PEER_RESPONSE') responses++
    else if (ev.name === 'QUERY_ERROR') errors.push(errText(ev.error))
  }
  return { ok: true, peers, responses, errors }
}

async function cmdFindPeer (args) {
  const info = await node.peerRouting.findPeer(peerIdFromString(args.peer), { signal: AbortSignal.timeout(args.timeout ?? 30000) })
  return { ok: true, peer: info.id.toString(), addrs: info.multiaddrs.map(String) }
}

function cmdTable () {
  const d = dht()
  const peers = []
  for (const p of d.routingTable.kb.toIterable()) peers.push(p.peerId.toString())
  return { ok: true, mode: d.getMode(), size: peers.length, peers }
}

// ---- AutoNAT (v1): one DIAL request, encoded by hand --------------------

async function cmdAutonatDial (args) {
  const conn = await connectionTo(args)
  const s = await conn.newStream('/libp2p/autonat/1.0.0', { signal: AbortSignal.timeout(args.timeout ?? 30000) })
  const addrs = (args.addrs ?? node.getMultiaddrs().map(a => a.decapsulateCode(421).toString())).map(a => Buffer.from(multiaddr(a).bytes))
  const peerInfo = Buffer.concat([pbField(1, 2, Buffer.from(node.peerId.toMultihash().bytes)), ...addrs.map(a => pbField(2, 2, a))])
  await writeLp(s, Buffer.concat([pbField(1, 0, 0), pbField(2, 2, pbField(1, 2, peerInfo))]))
  const resp = await new LpReader(s).read()
  await s.close()
  if (resp === null) throw new Error('no AutoNAT response')
  const res = { ok: true, type: null, status: null, statusText: '', addr: null }
  for (const f of pbParse(resp)) {
    if (f.num === 1 && f.value != null) res.type = f.value
    if (f.num === 3 && f.bytes) {
      for (const g of pbParse(f.bytes)) {
        if (g.num === 1 && g.value != null) res.status = g.value
        if (g.num === 2 && g.bytes) res.statusText = Buffer.from(g.bytes).toString()
        if (g.num === 3 && g.bytes) res.addr = multiaddr(g.bytes).toString()
      }
    }
  }
  return res
}

// ---- keys -----------------------------------------------------------------

async function cmdGenKey (args) {
  let key
  switch (args.type) {
    case 'Ed25519': key = await generateKeyPair('Ed25519'); break
    case 'secp256k1': key = await generateKeyPair('secp256k1'); break
    case 'ECDSA': key = await generateKeyPair('ECDSA', args.curve ?? 'P-256'); break
    case 'RSA': key = await generateKeyPair('RSA', args.bits ?? 2048); break
    default: throw new Error(`unknown key type ${args.type}`)
  }
  return keyReport(key)
}

// js-libp2p makes no peer ids for ECDSA keys; the rule is the same for
// every type: the public key's protobuf, inlined when at most 42 bytes,
// else its SHA-256, as a multihash in base58.
async function peerIdText (publicKey) {
  if (publicKey.type !== 'ECDSA') return peerIdFromPublicKey(publicKey).toString()
  const pb = publicKeyToProtobuf(publicKey)
  const mh = pb.length <= 42 ? Digest.create(0, pb) : await sha256.digest(pb)
  return base58btc.encode(mh.bytes).slice(1)
}

async function keyReport (key) {
  return {
    ok: true,
    type: key.type,
    privateKey: hex(privateKeyToProtobuf(key)),
    publicKey: hex(publicKeyToProtobuf(key.publicKey)),
    peerId: await peerIdText(key.publicKey)
  }
}

// Parses a serialised private key; optionally signs a message with it.
async function cmdKeyInfo (args) {
  const key = privateKeyFromProtobuf(unhex(args.privateKey))
  const r = await keyReport(key)
  if (args.message != null) r.signature = hex(await key.sign(unhex(args.message)))
  return r
}

async function cmdVerify (args) {
  const pub = publicKeyFromProtobuf(unhex(args.publicKey))
  const valid = await pub.verify(unhex(args.message), unhex(args.signature))
  return { ok: true, valid, peerId: await peerIdText(pub) }
}

// ---- start ----------------------------------------------------------------

function transportsFor (opts) {
  const names = new Set(opts.transports ?? ['tcp'])
  for (const a of opts.listen ?? []) {
    if (a.includes('/ws')) names.add('ws')
    if (a.includes('/quic-v1')) names.add('quic')
  }
  return names
}

async function cmdStart (opts) {
  if (node != null) throw new Error('already started')
  startOpts = opts
  for (const cidr of opts.allowDial ?? []) {
    const [ip, len] = cidr.split('/')
    const family = net.isIPv6(ip) ? 'ipv6' : 'ipv4'
    dialAllow.addSubnet(ip, Number(len ?? (family === 'ipv4' ? 32 : 128)), family)
  }
  const privateKey = opts.privateKey != null
    ? privateKeyFromProtobuf(unhex(opts.privateKey))
    : await generateKeyPair(opts.keyType ?? 'Ed25519')

  const tnames = transportsFor(opts)
  const transports = [circuitRelayTransport()]
  if (tnames.has('tcp')) transports.push(tcp())
  if (tnames.has('ws')) {
    await ensureWebSocket()
    const { webSockets } = await import('@libp2p/websockets')
    transports.push(webSockets())
  }
  if (tnames.has('quic')) {
    const { quic } = await import('@chainsafe/libp2p-quic')
    transports.push(quic())
  }

  const encrypters = []
  for (const s of opts.security ?? ['noise']) {
    if (s === 'noise') encrypters.push(noise())
    else if (s === 'tls') {
      const { tls } = await import('@libp2p/tls')
      encrypters.push(tls())
    } else throw new Error(`unknown security ${s}`)
  }

  const services = {
    // 30 s, not js's 5 s, for the other side's answer: a loaded test machine
    // can stall that long, and a lost identify fails a test for good.
    identify: identify({ runOnLimitedConnection: true, timeout: 30000 }),
    ping: ping({ runOnLimitedConnection: true })
  }
  if (opts.identifyPush !== false) services.identifyPush = identifyPush({ runOnLimitedConnection: true })
  if (opts.relay != null) {
    const r = opts.relay
    services.relay = circuitRelayServer({
      reservations: {
        maxReservations: r.maxReservations ?? 128,
        applyDefaultLimit: r.unlimited !== true,
        ...(r.dataLimit != null ? { defaultDataLimit: BigInt(r.dataLimit) } : {}),
        ...(r.durationLimit != null ? { defaultDurationLimit: r.durationLimit * 1000 } : {})
      }
    })
  }
  if (opts.dht != null) {
    services.dht = kadDHT({
      clientMode: opts.dht.mode !== 'server',
      protocol: opts.dht.protocol ?? '/ipfs/kad/1.0.0',
      peerInfoMapper: passthroughMapper,
      allowQueryWithZeroPeers: true,
      ...(opts.dht.kBucketSize != null ? { kBucketSize: opts.dht.kBucketSize } : {})
    })
  }
  if (opts.autonat) services.autonat = autoNAT()
  if (opts.dcutr) services.dcutr = dcutr()
  const peerDiscovery = []
  if (opts.mdns != null) {
    peerDiscovery.push(mdns({
      serviceTag: opts.mdns.serviceTag ?? '_p2p._udp.local',
      interval: opts.mdns.interval ?? 1000,
      ...(opts.mdns.peerName != null ? { peerName: opts.mdns.peerName } : {})
    }))
  }
  const cm = opts.connectionManager ?? {}

  node = await createLibp2p({
    privateKey,
    addresses: { listen: opts.listen ?? [] },
    transports,
    connectionEncrypters: encrypters,
    streamMuxers: [yamux({ maxInboundStreams: STREAM_LIMIT, maxOutboundStreams: STREAM_LIMIT })],
    connectionGater: {
      denyDialMultiaddr: async ma => !dialAllowed(ma),
      denyInboundRelayReservation: async () => false
    },
    connectionManager: {
      inboundConnectionThreshold: cm.inboundConnectionThreshold ?? 5,
      maxIncomingPendingConnections: cm.maxIncomingPendingConnections ?? 10,
      maxConnections: cm.maxConnections ?? 300,
      reconnectRetries: 0
    },
    peerDiscovery,
    services,
    ...(opts.agentVersion != null ? { nodeInfo: { userAgent: opts.agentVersion } } : {})
  })

  for (const p of opts.echo ?? []) {
    await node.handle(p, serveEcho, { maxInboundStreams: STREAM_LIMIT, maxOutboundStreams: STREAM_LIMIT, runOnLimitedConnection: true })
  }
  wireEvents()
  return { ok: true, ...selfInfo() }
}

function selfInfo () {
  return {
    peerId: node.peerId.toString(),
    addrs: node.getMultiaddrs().map(String),
    protocols: node.getProtocols(),
    transports: [...transportsFor(startOpts)],
    security: startOpts.security ?? ['noise']
  }
}

function wireEvents () {
  const quiet = startOpts.quiet === true
  node.addEventListener('peer:connect', e => event('peer:connect', { peer: e.detail.toString() }))
  node.addEventListener('peer:disconnect', e => event('peer:disconnect', { peer: e.detail.toString() }))
  node.addEventListener('connection:open', e => event('connection:open', { peer: e.detail.remotePeer.toString(), connection: connInfo(e.detail) }))
  node.addEventListener('connection:close', e => event('connection:close', { peer: e.detail.remotePeer.toString(), connection: connInfo(e.detail) }))
  node.addEventListener('peer:identify', e => {
    const r = e.detail
    event('peer:identify', {
      peer: r.peerId.toString(),
      agentVersion: r.agentVersion,
      protocolVersion: r.protocolVersion,
      listenAddrs: r.listenAddrs.map(String),
      observedAddr: r.observedAddr?.toString() ?? null,
      protocols: r.protocols,
      signedPeerRecord: r.signedPeerRecord == null ? null : { seq: r.signedPeerRecord.seq, addrs: r.signedPeerRecord.addresses.map(String) },
      connection: connInfo(r.connection)
    })
  })
  node.addEventListener('peer:discovery', e => event('peer:discovery', { peer: e.detail.id.toString(), addrs: e.detail.multiaddrs.map(String) }))
  if (!quiet) {
    node.addEventListener('peer:update', e => event('peer:update', { peer: e.detail.peer.id.toString(), protocols: e.detail.peer.protocols, addrs: e.detail.peer.addresses.map(a => a.multiaddr.toString()) }))
    node.addEventListener('self:peer:update', () => event('self:addrs', { addrs: node.getMultiaddrs().map(String) }))
  }
  const relayTransport = node.components.transportManager.getTransports().find(t => t[Symbol.toStringTag] === '@libp2p/circuit-relay-v2-transport')
  relayTransport?.reservationStore?.addEventListener('relay:created-reservation', e => {
    const res = e.detail.details?.reservation
    event('relay:reservation', {
      relay: e.detail.relay.toString(),
      expire: res?.expire ?? null,
      addrs: (res?.addrs ?? []).map(a => multiaddr(a).toString()),
      limit: e.detail.details?.limit ?? null
    })
  })
}

// ---- the command loop ----------------------------------------------------

const commands = {
  start: cmdStart,
  info: async () => ({ ok: true, ...selfInfo() }),
  usage: async () => {
    const c = process.cpuUsage()
    return { ok: true, cpu_ms: (c.user + c.system) / 1000, rss: process.memoryUsage().rss }
  },
  listen: async args => {
    await node.components.transportManager.listen((args.addrs ?? []).map(a => multiaddr(a)))
    return { ok: true, addrs: node.getMultiaddrs().map(String) }
  },
  dial: async args => ({ ok: true, connection: connInfo(await connectionTo(args)) }),
  hangup: async args => { await node.hangUp(target(args)); return { ok: true } },
  connections: async () => ({ ok: true, connections: node.getConnections().map(connInfo) }),
  peer: async args => {
    const p = await node.peerStore.get(peerIdFromString(args.peer))
    const meta = {}
    for (const [k, v] of p.metadata) meta[k] = Buffer.from(v).toString()
    return { ok: true, peer: p.id.toString(), protocols: p.protocols, addrs: p.addresses.map(a => a.multiaddr.toString()), metadata: meta }
  },
  ping: async args => {
    const n = args.count ?? 1; const rtts = []
    for (let i = 0; i < n; i++) rtts.push(await node.services.ping.ping(target(args), { signal: AbortSignal.timeout(args.timeout ?? 30000) }))
    return { ok: true, rtts }
  },
  echo: cmdEcho,
  streams: cmdStreams,
  'relay.reservations': async () => {
    if (node.services.relay == null) throw new Error('started without "relay"')
    const list = []
    for (const [peer, r] of node.services.relay.reservations.entries()) {
      list.push({ peer: peer.toString(), addr: r.addr.toString(), expiry: r.expiry.getTime(), limit: r.limit ?? null })
    }
    return { ok: true, reservations: list }
  },
  'kad.findNode': cmdFindNode,
  'kad.closest': cmdClosest,
  'kad.findPeer': cmdFindPeer,
  'kad.table': cmdTable,
  'kad.mode': async args => { await dht().setMode(args.mode); return { ok: true, mode: dht().getMode() } },
  'autonat.dial': cmdAutonatDial,
  genkey: cmdGenKey,
  keyinfo: cmdKeyInfo,
  verify: cmdVerify,
  stop: async () => { await shutdown('stop'); return { ok: true } }
}
const noNodeNeeded = new Set(['start', 'genkey', 'keyinfo', 'verify', 'usage', 'stop'])

async function run (line) {
  let msg
  try { msg = JSON.parse(line) } catch { out({ ok: false, error: 'bad JSON' }); return }
  const id = msg.id ?? null
  try {
    // Commands sent right behind "start" run once it has finished.
    if (msg.cmd !== 'start' && starting != null) await starting.catch(() => {})
    const fn = commands[msg.cmd]
    if (fn == null) throw new Error(`unknown command ${JSON.stringify(msg.cmd)}`)
    if (node == null && !noNodeNeeded.has(msg.cmd)) throw new Error('not started')
    const p = fn(msg)
    if (msg.cmd === 'start') starting = p
    out({ id, ...(await p) })
  } catch (e) {
    out({ id, ok: false, error: errText(e) })
  }
}

let starting = null
let stopping = null
async function shutdown (reason) {
  if (stopping) return stopping
  stopping = (async () => {
    event('shutdown', { reason })
    try { await node?.stop() } catch (e) { process.stderr.write(`stop: ${errText(e)}\n`) }
  })()
  return stopping
}

for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(sig, () => { shutdown(sig).finally(() => process.exit(0)) })
}

// Commands run concurrently; each answer carries the command's id.
const rl = readline.createInterface({ input: process.stdin, terminal: false })
const running = new Set()
rl.on('line', line => {
  if (line.trim() === '') return
  const p = run(line).finally(() => running.delete(p))
  running.add(p)
})
rl.on('close', async () => {
  await Promise.allSettled([...running])
  await shutdown('stdin closed')
  process.exit(0)
})
