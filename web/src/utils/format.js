const RATE_UNITS = ['b', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

// Bytes per second in units of 1024, at most two decimals: 1536 -> "1.5KB/s".
export function formatSpeed(bytesPerSecond) {
  let value = Number(bytesPerSecond)
  if (!Number.isFinite(value) || value < 0) value = 0
  let unit = 0
  while (value >= 1024 && unit < RATE_UNITS.length - 1) {
    value /= 1024
    unit++
  }
  // Rounding can carry into the next unit (1023.999 KB -> 1024 KB).
  let rounded = Math.round(value * 100) / 100
  if (rounded >= 1024 && unit < RATE_UNITS.length - 1) {
    rounded = Math.round((rounded / 1024) * 100) / 100
    unit++
  }
  return `${rounded}${RATE_UNITS[unit]}/s`
}

// Seconds connected as days, hours, minutes and seconds, leading zero units
// left out: 3725 -> "1小时2分钟5秒".
export function formatDuration(totalSeconds) {
  let s = Math.floor(Number(totalSeconds))
  if (!Number.isFinite(s) || s < 0) s = 0
  const days = Math.floor(s / 86400)
  const hours = Math.floor((s % 86400) / 3600)
  const minutes = Math.floor((s % 3600) / 60)
  const seconds = s % 60
  const parts = []
  if (days) parts.push(`${days}天`)
  if (days || hours) parts.push(`${hours}小时`)
  if (days || hours || minutes) parts.push(`${minutes}分钟`)
  parts.push(`${seconds}秒`)
  return parts.join('')
}

export const STATUS_CONNECTED = '已连接'
export const STATUS_FROZEN = '已冻结'

// "connected/all": the own row never says "已连接", so it is added as one.
export function connectedCount(rows) {
  if (!rows || rows.length === 0) return '0/0'
  const connected = rows.filter((r) => r.status === STATUS_CONNECTED).length + 1
  return `${connected}/${rows.length}`
}

// The node's own row is named "<client name>(本机)" and carries no status.
export function findOwnIp(rows, clientName) {
  if (!rows || clientName == null) return ''
  const own = rows.find((r) => r.name === `${clientName}(本机)` && !r.status)
  return own ? own.ip : ''
}

// A saved network as "client_name(area_name)", the parentheses only with an area.
export function networkLabel(n) {
  return n.area_name ? `${n.client_name}(${n.area_name})` : n.client_name
}
