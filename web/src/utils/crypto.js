import CryptoJS from 'crypto-js/core'
import AES from 'crypto-js/aes'

// Encrypts a password for the agent: AES-256-CBC with PKCS#7 padding, the key
// being the 32 bytes of the key text the agent hands out and the IV its first
// 16 bytes; the result is standard base64 with padding.
export function encryptPassword(password, keyText) {
  if (typeof keyText !== 'string' || new TextEncoder().encode(keyText).length !== 32) {
    throw new Error('AES key must be 32 bytes')
  }
  const { Utf8, Base64 } = CryptoJS.enc
  const key = Utf8.parse(keyText)
  const iv = Utf8.parse(keyText.slice(0, 16))
  const encrypted = AES.encrypt(Utf8.parse(password), key, {
    iv,
    mode: CryptoJS.mode.CBC,
    padding: CryptoJS.pad.Pkcs7,
  })
  return encrypted.ciphertext.toString(Base64)
}
