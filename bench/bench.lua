-- wrk script for the benchmark: requests the paths listed (one a line) in the file named by
-- BENCH_PATHS in rotation (at random with BENCH_RANDOM=1), each thread from its own starting point, with an optional
-- Authorization header from BENCH_AUTH. It counts the requests it sends, so the harness can
-- bound the server's own request count: at least what wrk saw completed, at most what it sent.
-- done() prints one line "BENCH {json}" that bench/run reads.

local threads = {}
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function init(args)
  local headers = {}
  local auth = os.getenv("BENCH_AUTH")
  if auth and auth ~= "" then
    headers["Authorization"] = auth
  end
  requests = {}
  for line in io.lines(os.getenv("BENCH_PATHS")) do
    if line ~= "" then
      table.insert(requests, wrk.format("GET", line, headers))
    end
  end
  if #requests == 0 then
    error("no paths in " .. tostring(os.getenv("BENCH_PATHS")))
  end
  index = (id * 7) % #requests
  sent = 0
  random_order = os.getenv("BENCH_RANDOM") == "1"
  math.randomseed(7919 * (id + 1))
end

function request()
  if random_order then
    index = math.random(#requests)
  else
    index = index % #requests + 1
  end
  sent = sent + 1
  return requests[index]
end

function done(summary, latency, _)
  local sent_total = 0
  for _, thread in ipairs(threads) do
    sent_total = sent_total + thread:get("sent")
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests":%d,"bytes":%d,"duration_us":%d,"sent":%d,' ..
    '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
    '"latency_us":{"p50":%d,"p90":%d,"p99":%d,"max":%d,"mean":%.1f}}\n',
    summary.requests, summary.bytes, summary.duration, sent_total,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50.0), latency:percentile(90.0), latency:percentile(99.0),
    latency.max, latency.mean))
end
