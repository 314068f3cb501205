// Removes the previous UI build from ../dist while keeping the C++ sources
// that live there (CMakeLists.txt and the embedding code).
import { readdirSync, rmSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const dist = fileURLToPath(new URL('../../dist', import.meta.url))
const keep = (name) => name === 'CMakeLists.txt' || /\.(h|cpp|cmake)$/.test(name)

if (existsSync(dist)) {
  for (const name of readdirSync(dist)) {
    if (!keep(name)) rmSync(join(dist, name), { recursive: true, force: true })
  }
}
