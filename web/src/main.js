import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus, { ElMessage } from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import './style.css'
import App from './App.vue'
import { createAppRouter } from './router/index.js'
import { useStore } from './store/index.js'
import { setUiHandlers } from './api/index.js'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
const store = useStore()
const router = createAppRouter(store)

setUiHandlers({
  notify: (text) => ElMessage({ type: 'error', message: text }),
  navigate: (path) => {
    if (router.currentRoute.value.path !== path) router.push(path)
  },
})

store.trackWidth()
app.use(router)
app.use(ElementPlus, { locale: zhCn })
app.mount('#app')
