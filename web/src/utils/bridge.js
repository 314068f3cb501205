// The desktop wrapper injects a bridge object into the page. Inside it every
// action goes to the wrapper; in a plain browser only HTTP is used.
//
// Expected shape (provided by the wrapper):
//   request(method, path, body) -> Promise<{code, message, data}>
//   getSwitch(name) -> Promise<boolean>, setSwitch(name, on) -> Promise<void>
export function getBridge() {
  const b = typeof window !== 'undefined' ? window.zarvexBridge : undefined
  return b && typeof b.request === 'function' ? b : null
}

export function isDesktopWrapper() {
  return getBridge() !== null
}

export const WRAPPER_SWITCHES = [
  { key: 'log', label: '日志' },
  { key: 'autostart', label: '开机启动' },
  { key: 'firewall', label: '防火墙状态' },
  { key: 'layer2', label: '二层组网' },
]
