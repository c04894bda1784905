-- Decides one bid atomically. The auction is opened by its first bid; then the bid is
-- tested in the order closed, ended, price; an accepted bid is recorded and its update is
-- appended to the stream.
--
-- Everything that can fail is read or checked before the first write, and the stream
-- entry, the one write that can still be refused, is made first: a call that fails leaves
-- Redis as it was.
--
-- Numbers stay texts throughout: prices are stored and returned exactly as the caller (or
-- an earlier call) wrote them and only compared through tonumber, because Lua would write
-- them back with fewer digits. Times come from the server's clock, so that every instance
-- of the group judges by the same one.
--
-- The stream takes its entry ids from the server's clock, so that entries written after a
-- loss of data still sort after those a follower has read. Each entry also names the
-- stream's epoch and its place n in it: the epoch (kept beside the stream with its first
-- entry's id and its count) is chosen anew when a bid finds none, so a stream that was lost
-- (a flush, an eviction, a restart without data) comes back under another epoch, which a
-- follower can tell from entries it merely missed.
--
-- Every auction is indexed by its end time, so that the ended auction with the oldest end
-- makes room when the bound is reached, and with a retention an auction's record expires
-- that long after its end.
--
-- KEYS: 1 the auction's state, 2 the index of end times, 3 the update stream, 4 the epoch
-- ARGV: 1 the amount, 2 the bidder as a JSON string, 3 the most auctions kept,
--       4 the update's text before its timestamp, 5 the text after it, 6 the opening price,
--       7 an auction's life in seconds, 8 the stream entries to keep (approximately),
--       9 the auction's id, 10 seconds a record is kept after its end (0: until needed)

local statePattern =
  '^{"current_price":([^,]+),"highest_bidder":(".-"),"end_time":(%-?%d+),"is_active":(%a+)}$'

local function stateText(price, bidder, endTime, active)
  return '{"current_price":' .. price .. ',"highest_bidder":' .. bidder ..
         ',"end_time":' .. endTime .. ',"is_active":' .. active .. '}'
end

-- The stored state's four fields as texts, or nothing when the text is not one that this
-- function writes.
local function readState(text)
  local price, bidder, endTime, active = string.match(text, statePattern)
  if not price or not tonumber(price) or (active ~= 'true' and active ~= 'false') then
    return nil
  end
  return price, bidder, endTime, active
end

local function bid(keys, args)
  local stateKey, endsKey, streamKey, epochKey = keys[1], keys[2], keys[3], keys[4]
  local amount, bidder, maxAuctions = args[1], args[2], tonumber(args[3])
  local auctionID, retention = args[9], tonumber(args[10])
  local time = redis.call('TIME')
  local now = time[1]

  -- Reads that would fail on a key of the wrong type come first; the stream's append, the
  -- one write that can still be refused, comes before every other write.
  local stored = redis.call('GET', stateKey)
  local indexed = redis.call('ZSCORE', endsKey, auctionID)
  local price, leader, endTime, active
  if stored then
    price, leader, endTime, active = readState(stored)
  end

  local writes = {}  -- each a command, run in order once nothing can fail any more
  -- Records past their retention have expired; their entries leave the index too.
  local expiredBelow = '-inf'
  if retention > 0 then
    expiredBelow = string.format('%d', now - retention)
    table.insert(writes, {'ZREMRANGEBYSCORE', endsKey, '-inf', '(' .. expiredBelow})
  end
  if not price then
    -- A new auction, or one whose text does not read and is replaced: it takes a slot
    -- unless it has one already.
    if not indexed then
      local kept = redis.call('ZCOUNT', endsKey, expiredBelow, '+inf')
      if kept >= maxAuctions then
        local oldest = redis.call('ZRANGE', endsKey, expiredBelow, '+inf', 'BYSCORE',
                                  'LIMIT', 0, 1, 'WITHSCORES')
        if not oldest[1] or tonumber(oldest[2]) >= tonumber(now) then
          return {'limit'}
        end
        table.insert(writes, {'ZREM', endsKey, oldest[1]})
        table.insert(writes, {'DEL', 'auction:' .. oldest[1]})
      end
    end
    price, leader, endTime, active = args[6], '""', string.format('%d', now + args[7]), 'true'
    stored = nil
  end
  -- Records written before the index existed join it at their next bid.
  if not indexed or tonumber(indexed) ~= tonumber(endTime) then
    table.insert(writes, {'ZADD', endsKey, endTime, auctionID})
  end

  local function save(state)
    local command = {'SET', stateKey, state}
    if retention > 0 then
      table.insert(command, 'EXAT')
      table.insert(command, string.format('%d', tonumber(endTime) + retention))
    end
    table.insert(writes, command)
  end
  local function reply(answer)
    for _, command in ipairs(writes) do
      redis.call(unpack(command))
    end
    return answer
  end

  if active ~= 'true' then
    return reply({'closed'})
  end
  if tonumber(endTime) < tonumber(now) then
    save(stateText(price, leader, endTime, 'false'))
    return reply({'ended'})
  end
  if tonumber(amount) <= tonumber(price) then
    if not stored then
      save(stateText(price, leader, endTime, active))
    end
    return reply({'low', price})
  end

  local epoch = redis.call('HMGET', epochKey, 'id', 'count')
  local n = tonumber(epoch[2] or '0') + 1
  local entry = redis.call('XADD', streamKey, 'MAXLEN', '~', args[8], '*', 'epoch',
                           epoch[1] or (time[1] .. '.' .. time[2]), 'n', n,
                           'update', args[4] .. now .. args[5])
  if epoch[1] then
    redis.call('HSET', epochKey, 'count', n)
  else
    redis.call('HSET', epochKey, 'id', time[1] .. '.' .. time[2], 'first', entry, 'count', n)
  end
  save(stateText(amount, bidder, endTime, 'true'))
  return reply({'accepted', now})
end
