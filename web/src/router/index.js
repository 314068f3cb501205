import { createRouter, createWebHashHistory } from 'vue-router'
import { getToken } from '../utils/token.js'

export const routes = [
  {
    path: '/',
    component: () => import('../views/mian.vue'),
    redirect: '/link',
    children: [
      {
        path: '/layout',
        component: () => import('../views/layout.vue'),
        children: [
          { path: '/link', component: () => import('../views/link/link.vue') },
          { path: '/admin', component: () => import('../views/admin.vue') },
          { path: '/nat', component: () => import('../views/nat.vue') },
        ],
      },
    ],
  },
  { path: '/login', component: () => import('../views/login.vue') },
  { path: '/:rest(.*)*', redirect: '/link' },
]

// Decides where a navigation may go. Inside the desktop wrapper every route
// passes; in a browser a set password needs a stored token, except for
// the login page.
export async function guard(to, store) {
  if (store.isWin) return true
  if (store.pswState === -1) {
    try {
      await store.loadPswState()
    } catch {
      // Shown already; the calls behind the page will say more.
    }
  }
  if (store.pswState !== 1 || to.path === '/login' || getToken()) return true
  return '/login'
}

export function createAppRouter(store) {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach((to) => guard(to, store))
  return router
}
