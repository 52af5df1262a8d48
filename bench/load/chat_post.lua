-- One non-streaming chat request per call: chat_body.json beside this script, a 1,976-byte
-- conversation of the shape a coding tool sends (system prompt, a code block, an earlier answer,
-- two tool definitions). h2load sends the same file.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local file = assert(io.open(here .. "chat_body.json", "rb"))
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-client"
wrk.body = file:read("*a")
file:close()
