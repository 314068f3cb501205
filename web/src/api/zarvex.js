import { createEventParser, createJsonSequenceParser } from '../utils/stream.js'

// The routes of /api/zarvex that the UI uses, over a client from http.js.
export function createZarvexApi(client) {
  const z = (p) => `/zarvex${p}`
  return {
    existsPwd: () => client.get(z('/exists_pwd')),
    getAesKey: () => client.get(z('/get_aes_key')),
    login: (pwd) => client.post(z('/login'), { pwd }),
    setPwd: (pwd, nowPwd) => client.post(z('/set_pwd'), { pwd, now_pwd: nowPwd }),
    getGrpcStatus: () => client.get(z('/get_grpc_status')),
    getConnStatus: () => client.get(z('/get_conn_status')),
    joinByCode: (code) => client.post(z('/join_network'), { token: code }),
    joinById: (networkId) => client.post(z('/join_network'), { network_id: networkId }),
    close: () => client.post(z('/close')),
    clientList: () => client.get(z('/client_list')),
    frozenNodes: () => client.get(z('/frozen_nodes')),
    getClientName: () => client.get(z('/get_client_name')),
    setClientName: (name) => client.post(z('/set_client_name'), { clientName: name }),
    getTokens: () => client.get(z('/get_tokens')),
    delNetwork: (networkId) => client.post(z('/del_network'), { networkId }),
    checkNat: () => client.get(z('/check_nat')),
    getNowVersion: () => client.get(z('/get_now_version')),
    getVersion: () => client.get(z('/get_version')),
    update: (rec) => client.post(z('/update'), rec),
    restart: () => client.get(z('/restart')),

    // Live rates: calls onSpeed({recv, send}) for every event until the
    // stream ends or the signal aborts it.
    speedStream(onSpeed, signal) {
      const feed = createEventParser((text) => {
        let env
        try {
          env = JSON.parse(text)
        } catch {
          return
        }
        if (env && env.code === 200 && env.data) onSpeed(env.data)
      })
      return client.stream('GET', z('/get_speed_sse'), feed, { signal })
    },

    // One read of the download progress; resolves with the last percent the
    // body carried (a number, NaN when the agent could not compute one).
    async updateProgress() {
      let percent = NaN
      const feed = createJsonSequenceParser((env) => {
        if (env && typeof env === 'object') {
          const data = client.readEnvelope(env, 200)
          if (data && data.percent !== undefined) percent = parseFloat(data.percent)
        }
      })
      await client.stream('POST', z('/update_speed'), feed)
      return percent
    },
  }
}
