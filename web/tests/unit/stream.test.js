import { describe, it, expect } from 'vitest'
import { createEventParser, createJsonSequenceParser } from '../../src/utils/stream.js'

describe('event parser', () => {
  it('joins events split across chunks and ignores other fields', () => {
    const got = []
    const feed = createEventParser((d) => got.push(d))
    for (const ch of ['data: {"a"', ':1}\n', '\nid: 3\ndata:{"b":2}\r\n\r\n', 'data: partial']) feed(ch)
    expect(got).toEqual(['{"a":1}', '{"b":2}'])
  })
})

describe('JSON sequence parser', () => {
  it('reads back-to-back values, braces inside strings included', () => {
    const got = []
    const feed = createJsonSequenceParser((v) => got.push(v))
    feed('{"m":"a}{b","d":{"p":"1.00"}}{"m"')
    feed(':"x"}\n')
    expect(got).toEqual([{ m: 'a}{b', d: { p: '1.00' } }, { m: 'x' }])
  })
})
