// js-to-js check of every capability the node offers: run with `node --test
// selfcheck.mjs` (CTest does, from the build tree's installed copy).
import { test, afterEach } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { JsNode } from './driver.mjs'

const ECHO = '/echo/1.0.0'
const nodes = []
async function make (opts, extra) {
  const n = new JsNode(extra)
  nodes.push(n)
  await n.start(opts)
  return n
}
// Each test's nodes end with it: left running, every later test would
// share the machine with all of them.
afterEach(async () => { await Promise.all(nodes.splice(0).map(n => n.close())) })

const viaCircuit = (relay, target) => `${relay.addr}/p2p-circuit/p2p/${target.peerId}`

test('tcp, noise, yamux: dial, identify both ways, ping, echo, stream burst', async () => {
  const a = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], echo: [ECHO], echoEvents: false })
  const b = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], agentVersion: 'checker/1' })
  const d = await b.must('dial', { addr: a.addr })
  assert.equal(d.connection.encryption, '/noise')
  assert.equal(d.connection.multiplexer, '/yamux/1.0.0')
  const idB = await b.waitEvent('peer:identify', e => e.peer === a.peerId)
  assert.ok(idB.protocols.includes(ECHO))
  assert.ok(idB.listenAddrs.some(x => a.addr.startsWith(x)))
  const idA = await a.waitEvent('peer:identify', e => e.peer === b.peerId)
  assert.equal(idA.agentVersion, 'checker/1')
  const p = await b.must('ping', { peer: a.peerId, count: 3 })
  assert.equal(p.rtts.length, 3)
  const e = await b.must('echo', { peer: a.peerId, protocol: ECHO, count: 200, size: 1400, window: 8, streams: 4 })
  assert.equal(e.matched, 200)
  const s = await b.must('streams', { peer: a.peerId, protocol: ECHO, count: 300 })
  assert.deepEqual([s.opened, s.echoed, s.reset, s.failed], [300, 300, 0, 0])
  // An unknown protocol fails the stream, and reports it.
  const bad = await b.call('streams', { peer: a.peerId, protocol: '/nobody/1', count: 2 })
  assert.equal(bad.ok, false)
  assert.equal(bad.echoed, 0)
  await b.must('hangup', { peer: a.peerId })
  await a.waitEvent('peer:disconnect', e => e.peer === b.peerId)
})

test('identify push reaches a connected peer when protocols change', async () => {
  const a = await make({ listen: ['/ip4/127.0.0.1/tcp/0'] })
  const b = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], echo: [ECHO] })
  await a.must('dial', { addr: b.addr })
  await a.waitEvent('peer:identify', e => e.peer === b.peerId)
  await b.must('listen', { addrs: ['/ip4/127.0.0.1/tcp/0'] })
  const pushed = await a.waitEvent('peer:identify', e => e.peer === b.peerId && e.listenAddrs.length >= 2)
  assert.ok(pushed.listenAddrs.length >= 2)
})

const quicOk = process.env.JSNODE_NO_QUIC !== '1'
for (const [name, listen, security, transports] of [
  ['websocket + noise', '/ip4/127.0.0.1/tcp/0/ws', ['noise'], ['ws']],
  ['websocket + tls', '/ip4/127.0.0.1/tcp/0/ws', ['tls'], ['ws']],
  ['tcp + tls', '/ip4/127.0.0.1/tcp/0', ['tls'], ['tcp']],
  ['tls dialer falls back to noise', '/ip4/127.0.0.1/tcp/0', ['tls', 'noise'], ['tcp'], ['noise']],
  ...(quicOk ? [['quic v1', '/ip4/127.0.0.1/udp/0/quic-v1', ['noise'], ['quic']]] : [])
]) {
  test(`transport ${name}: echo and ping`, async () => {
    const serverSecurity = name.includes('falls back') ? ['noise'] : security
    const a = await make({ listen: [listen], transports, security: serverSecurity, echo: [ECHO], echoEvents: false })
    const b = await make({ transports, security })
    const d = await b.must('dial', { addr: a.addr })
    assert.ok(d.connection.remoteAddr.includes(listen.split('/')[4] === 'ws' ? '/ws' : listen.split('/')[5] ?? '/tcp/'))
    if (transports[0] !== 'quic') assert.equal(d.connection.encryption, serverSecurity[0] === 'tls' ? '/tls/1.0.0' : '/noise')
    const e = await b.must('echo', { addr: a.addr, protocol: ECHO, count: 100, size: 1400, window: 4 })
    assert.equal(e.matched, 100)
    await b.must('ping', { addr: a.addr })
  })
}

test('circuit relay v2: reserve, dial through the relay, limits end the circuit', async () => {
  const r = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], relay: { dataLimit: 1 << 20, durationLimit: 60 } })
  const a = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], echo: [ECHO] })
  await a.must('listen', { addrs: [`${r.addr}/p2p-circuit`] })
  await a.waitEvent('relay:reservation', e => e.relay === r.peerId)
  const { reservations } = await r.must('relay.reservations')
  assert.equal(reservations.length, 1)
  assert.equal(reservations[0].peer, a.peerId)
  assert.deepEqual(reservations[0].limit, { data: 1 << 20, duration: 60000 })
  const b = await make({})
  const e = await b.must('echo', { addr: viaCircuit(r, a), protocol: ECHO, count: 20, size: 1000 })
  assert.equal(e.matched, 20)
  assert.equal(e.connection.limited, true)
  assert.equal(e.connection.remotePeer, a.peerId)

  // A 4 KiB data limit: a 100 x 1400 echo cannot pass.
  const small = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], relay: { dataLimit: 4096 } })
  const a2 = await make({ echo: [ECHO] })
  await a2.must('listen', { addrs: [`${small.addr}/p2p-circuit`] })
  const cut = await b.call('echo', { addr: viaCircuit(small, a2), protocol: ECHO, count: 100, size: 1400, timeout: 10000 })
  assert.equal(cut.ok, false)
})

// The routing table once it holds peer (peers enter after identify).
async function tableWith (n, peer) {
  let table
  for (let i = 0; i < 100; i++) {
    table = await n.must('kad.table')
    if (table.peers.includes(peer)) break
    await new Promise(resolve => setTimeout(resolve, 100))
  }
  return table
}

test('kad-dht: FIND_NODE, closest peers, find peer, routing table, client mode', async () => {
  const s = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], dht: { mode: 'server' } })
  const c1 = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], dht: { mode: 'server' } })
  await c1.must('dial', { addr: s.addr })
  const table = await tableWith(s, c1.peerId)
  assert.ok(table.peers.includes(c1.peerId))
  assert.equal(table.mode, 'server')
  const client = await make({ dht: { mode: 'client' } })
  assert.equal((await client.must('kad.table')).mode, 'client')
  const fn = await client.must('kad.findNode', { addr: s.addr, target: c1.peerId })
  assert.equal(fn.responseType, 4)
  const found = fn.closerPeers.find(p => p.id === c1.peerId)
  assert.ok(found && found.addrs.length > 0)
  await client.must('dial', { addr: s.addr })
  await tableWith(client, s.peerId)
  const cl = await client.must('kad.closest', { target: c1.peerId })
  assert.ok(cl.peers.some(p => p.id === c1.peerId))
  const fp = await client.must('kad.findPeer', { peer: c1.peerId })
  assert.ok(fp.addrs.length > 0)
  // A client-mode node does not serve the protocol.
  const served = await s.call('kad.findNode', { addr: `/p2p/${client.peerId}`, peer: client.peerId })
  assert.equal(served.ok, false)
})

test('autonat server answers a dial request; dcutr is offered', async () => {
  const a = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], autonat: true, dcutr: true })
  assert.ok(a.info.protocols.includes('/libp2p/autonat/1.0.0'))
  assert.ok(a.info.protocols.includes('/libp2p/dcutr'))
  const b = await make({ listen: ['/ip4/127.0.0.1/tcp/0'] })
  const r = await b.must('autonat.dial', { addr: a.addr })
  assert.equal(r.type, 1) // DIAL_RESPONSE
  assert.equal(r.status, 101) // E_DIAL_REFUSED: loopback is never dialled back
})

test('keys of every type: generate, parse, sign and verify', async () => {
  const k = new JsNode()
  nodes.push(k)
  for (const type of ['Ed25519', 'secp256k1', 'ECDSA', 'RSA']) {
    const g = await k.must('genkey', { type })
    const info = await k.must('keyinfo', { privateKey: g.privateKey, message: '68656c6c6f' })
    assert.equal(info.peerId, g.peerId)
    const v = await k.must('verify', { publicKey: g.publicKey, message: '68656c6c6f', signature: info.signature })
    assert.equal(v.valid, true)
    assert.equal(v.peerId, g.peerId)
    const w = await k.must('verify', { publicKey: g.publicKey, message: '68656c6c6e', signature: info.signature })
    assert.equal(w.valid, false)
  }
})

test('dials outside loopback are refused', async () => {
  const a = await make({})
  const r = await a.call('dial', { addr: '/ip4/192.0.2.1/tcp/4001/p2p/12D3KooWRWYSQjqnHKDeq9hSbCo1NkRWRYofhaJsYAMnT2rp2Tjt' })
  assert.equal(r.ok, false)
  const c = await a.call('dial', { addr: '/dns4/example.invalid/tcp/4001' })
  assert.equal(c.ok, false)
})

// mDNS multicasts on every interface it can see, so it runs only inside a
// network namespace of its own (root and iproute2 needed).
function canNetns () {
  try {
    return process.getuid() === 0 && execFileSync('ip', ['netns', 'list']) != null
  } catch { return false }
}
test('mdns: two nodes in a private namespace find each other under a custom service name', { skip: !canNetns() && 'needs root and ip netns' }, async () => {
  const ns = `jsnode-mdns-${process.pid}`
  execFileSync('ip', ['netns', 'add', ns])
  try {
    execFileSync('ip', ['-n', ns, 'link', 'set', 'lo', 'up', 'multicast', 'on'])
    execFileSync('ip', ['-n', ns, 'route', 'add', '224.0.0.0/4', 'dev', 'lo'])
    const prefix = ['ip', 'netns', 'exec', ns]
    const a = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], mdns: { serviceTag: '_vz-check._udp.local', interval: 500 } }, { prefix })
    const b = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], mdns: { serviceTag: '_vz-check._udp.local', interval: 500 } }, { prefix })
    const other = await make({ listen: ['/ip4/127.0.0.1/tcp/0'], mdns: { serviceTag: '_other._udp.local', interval: 500 } }, { prefix })
    const seen = await a.waitEvent('peer:discovery', e => e.peer === b.peerId)
    assert.ok(seen.addrs.length > 0)
    await b.waitEvent('peer:discovery', e => e.peer === a.peerId)
    await new Promise(resolve => setTimeout(resolve, 1500))
    assert.ok(!a.events.some(e => e.event === 'peer:discovery' && e.peer === other.peerId))
    await Promise.all([a.close(), b.close(), other.close()])
  } finally {
    execFileSync('ip', ['netns', 'del', ns])
  }
})
