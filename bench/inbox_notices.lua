-- wrk's requests for bench/inbox_notices.sh: an artist's answer (TEMPLATE, a
-- file of one) with a handle of its own each time, so that each is stored.
local template = assert(io.open(os.getenv("TEMPLATE"), "rb")):read("a")
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread", threads)
end

local count = 0
function request()
  count = count + 1
  local handle = string.format("%d%07d", thread or 0, count)
  local body = template:gsub("Handle    [^\r\n]*", "Handle    " .. handle, 1)
  return wrk.format("POST", "/api/answers/ART.VXA", nil, body)
end
