-- A streaming Responses request as a coding agent sends it: the conversation of chat_body.json as
-- "input" items with "instructions".
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local file = assert(io.open(here .. "responses_body.json", "rb"))
wrk.method = "POST"
wrk.path = "/v1/responses"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-client"
wrk.headers["Accept"] = "text/event-stream"
wrk.body = file:read("*a")
file:close()
