import { describe, it, expect } from 'vitest'
import { createDecipheriv } from 'node:crypto'
import { encryptPassword } from '../../src/utils/crypto.js'

// Shared with the agent's decryption test, so both sides provably agree.
import vector from '../aes-vector.json'

describe('password transport', () => {
  it.each(vector.cases)('encrypts $plaintext as the shared vector says', ({ plaintext, ciphertext }) => {
    expect(encryptPassword(plaintext, vector.key)).toBe(ciphertext)
  })

  it('decrypts, padding kept, to the bytes the agent hashes', () => {
    const key = Buffer.from(vector.key)
    for (const c of vector.cases) {
      const d = createDecipheriv('aes-256-cbc', key, key.subarray(0, 16))
      d.setAutoPadding(false)
      const plain = Buffer.concat([d.update(Buffer.from(encryptPassword(c.plaintext, vector.key), 'base64')), d.final()])
      expect(plain.toString('hex')).toBe(c.decrypted_hex)
    }
  })

  it('refuses a key that is not 32 bytes', () => {
    expect(() => encryptPassword('x', 'short')).toThrow()
    expect(() => encryptPassword('x', undefined)).toThrow()
  })
})
