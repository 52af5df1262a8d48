-- The chat request of chat_post.lua asking for a streamed answer, for the model that tovarlen's
-- bench configuration sends to the event-stream back end.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "chat_post.lua")
local body, replaced = wrk.body:gsub('"model":"bench%-remote"', '"model":"bench-stream","stream":true', 1)
assert(replaced == 1, "chat_body.json no longer names the model bench-remote")
wrk.body = body
