-- A streaming Messages request as a coding agent sends it: the conversation of chat_body.json with
-- its system prompt moved to "system", and the headers of the Anthropic-style protocol.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local file = assert(io.open(here .. "messages_body.json", "rb"))
wrk.method = "POST"
wrk.path = "/v1/messages?beta=true"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Api-Key"] = "bench-client"
wrk.headers["Anthropic-Version"] = "2023-06-01"
wrk.body = file:read("*a")
file:close()
