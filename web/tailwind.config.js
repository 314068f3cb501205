/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{vue,js}'],
  // Element Plus brings its own base styles; Tailwind's reset would fight them.
  corePlugins: { preflight: false },
  theme: {
    extend: {
      colors: {
        brand: { DEFAULT: '#2563eb', dark: '#1e40af', light: '#eff6ff' },
      },
    },
  },
  plugins: [],
}
