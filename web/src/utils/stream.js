// Incremental parser for a server-sent event stream: feed it text as it
// arrives; it calls onEvent with each complete event's data text.
export function createEventParser(onEvent) {
  let buffer = ''
  return (chunk) => {
    buffer += chunk.replace(/\r\n?/g, '\n')
    let end
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const block = buffer.slice(0, end)
      buffer = buffer.slice(end + 2)
      const data = block
        .split('\n')
        .filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(5).replace(/^ /, ''))
      if (data.length) onEvent(data.join('\n'))
    }
  }
}

// Splits a body that carries one or more JSON envelopes back to back (a chunk
// may hold several, or a part of one) into parsed objects. Returns a function
// to feed text into; it calls onValue for each complete value.
export function createJsonSequenceParser(onValue) {
  let buffer = ''
  return (chunk) => {
    buffer += chunk
    for (;;) {
      const start = buffer.search(/\S/)
      if (start < 0) {
        buffer = ''
        return
      }
      const end = endOfJsonValue(buffer, start)
      if (end < 0) {
        buffer = buffer.slice(start)
        return
      }
      const text = buffer.slice(start, end)
      buffer = buffer.slice(end)
      try {
        onValue(JSON.parse(text))
      } catch {
        // Not JSON: skip it rather than stall the stream.
      }
    }
  }
}

function endOfJsonValue(text, start) {
  if (text[start] !== '{' && text[start] !== '[') {
    const m = /[\s{[]/.exec(text.slice(start + 1))
    return m ? start + 1 + m.index : -1
  }
  let depth = 0
  let inString = false
  for (let i = start; i < text.length; i++) {
    const c = text[i]
    if (inString) {
      if (c === '\\') i++
      else if (c === '"') inString = false
    } else if (c === '"') inString = true
    else if (c === '{' || c === '[') depth++
    else if (c === '}' || c === ']') {
      depth--
      if (depth === 0) return i + 1
    }
  }
  return -1
}
