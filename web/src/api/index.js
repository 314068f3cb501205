import { createClient } from './http.js'
import { createZarvexApi } from './zarvex.js'

// The page wires these to its message box and router at start.
const ui = { notify: () => {}, navigate: () => {} }

export function setUiHandlers({ notify, navigate }) {
  if (notify) ui.notify = notify
  if (navigate) ui.navigate = navigate
}

const client = createClient({
  notify: (m) => ui.notify(m),
  navigate: (p) => ui.navigate(p),
})

export const api = createZarvexApi(client)
