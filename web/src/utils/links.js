// Addresses behind "关于" and "前往控制台", set at build time.
export const DOCS_URL = import.meta.env.VITE_DOCS_URL || 'https://docs.zarvex.example/'
export const CONSOLE_URL = import.meta.env.VITE_CONSOLE_URL || 'https://console.zarvex.example/'
