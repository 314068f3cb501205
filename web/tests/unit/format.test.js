import { describe, it, expect } from 'vitest'
import { formatSpeed, formatDuration, connectedCount, findOwnIp, networkLabel } from '../../src/utils/format.js'
import { checkJoinInput } from '../../src/utils/join.js'

describe('formatSpeed', () => {
  it.each([
    [0, '0b/s'],
    [1023, '1023b/s'],
    [1024, '1KB/s'],
    [1536, '1.5KB/s'],
    [1234567, '1.18MB/s'],
    [1048575.9, '1MB/s'], // rounding carries into the next unit
    [5 * 1024 ** 3, '5GB/s'],
    [2 ** 64, '16EB/s'],
    [-5, '0b/s'],
    [undefined, '0b/s'],
  ])('%s -> %s', (n, s) => expect(formatSpeed(n)).toBe(s))
})

describe('formatDuration', () => {
  it.each([
    [0, '0秒'],
    [59, '59秒'],
    [60, '1分钟0秒'],
    [3725, '1小时2分钟5秒'],
    [90061, '1天1小时1分钟1秒'],
    [86400, '1天0小时0分钟0秒'],
    [-3, '0秒'],
  ])('%s -> %s', (n, s) => expect(formatDuration(n)).toBe(s))
})

describe('member rows', () => {
  const rows = [
    { name: 'pc(本机)', ip: '10.0.0.1', status: '' },
    { name: 'a', ip: '10.0.0.2', status: '已连接' },
    { name: 'b', ip: '10.0.0.3', status: '未连接' },
    { name: 'c', ip: '10.0.0.4', status: '已冻结' },
  ]

  it('counts connected rows plus the node itself', () => {
    expect(connectedCount(rows)).toBe('2/4')
    expect(connectedCount([])).toBe('0/0')
    expect(connectedCount(null)).toBe('0/0')
  })

  it('finds the own address by name and empty status', () => {
    expect(findOwnIp(rows, 'pc')).toBe('10.0.0.1')
    expect(findOwnIp([{ name: 'pc(本机)', ip: '1.1.1.1', status: '已连接' }], 'pc')).toBe('')
    expect(findOwnIp(rows, 'other')).toBe('')
  })

  it('labels saved networks with their area only when there is one', () => {
    expect(networkLabel({ client_name: '研发', area_name: '上海' })).toBe('研发(上海)')
    expect(networkLabel({ client_name: '家庭', area_name: '' })).toBe('家庭')
  })
})

describe('checkJoinInput', () => {
  it.each([
    ['', '', '请输入识别码或选择正确的网络id'],
    ['   ', '', '请输入识别码或选择正确的网络id'],
    ['12345678', '', '识别码格式错误'],
    ['1234567890', '', '识别码格式错误'],
    [' 123456789 ', '', ''],
    ['', 'uuid-1', ''],
    ['12', 'uuid-1', ''],
  ])('code %j id %j', (code, id, msg) => expect(checkJoinInput(code, id)).toBe(msg))
})
