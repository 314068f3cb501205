// Builds the UI into a temporary directory and checks that the committed
// ../dist holds exactly the same files, byte for byte.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

const web = fileURLToPath(new URL('..', import.meta.url))
const dist = join(web, '..', 'dist')
const isSource = (rel) => rel === 'CMakeLists.txt' || (!rel.includes('/') && /\.(h|cpp|cmake)$/.test(rel))

function list(dir) {
  const out = []
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name)
      if (statSync(p).isDirectory()) walk(p)
      else out.push(relative(dir, p).split('\\').join('/'))
    }
  }
  walk(dir)
  return out.filter((r) => !isSource(r)).sort()
}

const out = mkdtempSync(join(tmpdir(), 'vz-web-build-'))
try {
  execFileSync(process.execPath, [join(web, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', out, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: web,
    stdio: 'inherit',
  })
  const fresh = list(out)
  const committed = list(dist)
  const problems = []
  for (const f of fresh) if (!committed.includes(f)) problems.push(`missing from dist/: ${f}`)
  for (const f of committed) if (!fresh.includes(f)) problems.push(`stale in dist/: ${f}`)
  for (const f of fresh) {
    if (committed.includes(f) && !readFileSync(join(out, f)).equals(readFileSync(join(dist, f)))) {
      problems.push(`differs: ${f}`)
    }
  }
  if (problems.length) {
    console.error('dist/ does not match a fresh build (run npm run build in web/ and commit dist/):')
    for (const p of problems) console.error('  ' + p)
    process.exit(1)
  }
  console.log(`dist/ matches a fresh build (${fresh.length} files)`)
} finally {
  rmSync(out, { recursive: true, force: true })
}
