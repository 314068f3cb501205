import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

// The executable embeds the repository's top-level dist/ directory. That
// directory also holds the C++ sources that do the embedding, so Vite must not
// empty it; scripts/clean-dist.mjs removes the previous build's output instead.
const outDir = fileURLToPath(new URL('../dist', import.meta.url))

export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir,
    emptyOutDir: false,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
})
