-- One non-streaming chat request per call, the shape a coding tool sends.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-client"
wrk.body = '{"model":"bench-remote","temperature":0.2,"messages":[' ..
  '{"role":"system","content":"You are a careful coding assistant."},' ..
  '{"role":"user","content":"Why does this function return null when the list is empty? fn first(xs) { xs[0] }"}]}'
