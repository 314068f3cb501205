export const MSG_JOIN_EMPTY = '请输入识别码或选择正确的网络id'
export const MSG_CODE_FORMAT = '识别码格式错误'
export const CODE_LENGTH = 9

// Returns the message that refuses a join, or '' when it may be sent. A
// network id (a saved network) is sent as it is; a code must be 9 characters.
export function checkJoinInput(code, networkId) {
  const c = (code || '').trim()
  if (!c && !networkId) return MSG_JOIN_EMPTY
  if (!networkId && c.length !== CODE_LENGTH) return MSG_CODE_FORMAT
  return ''
}
