-- The streaming Messages request of messages_stream.lua for the model whose upstream speaks only
-- chat completions, so that tovarlen translates it both ways.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "messages_stream.lua")
local body, replaced = wrk.body:gsub('"model":"bench%-stream"', '"model":"bench-translated"', 1)
assert(replaced == 1, "messages_body.json no longer names the model bench-stream")
wrk.body = body
