#!lua name=velmora

-- Decides one bid atomically. The auction is opened by its first bid; then the bid is
-- tested in the order closed, ended, price; an accepted bid is recorded and its update is
-- appended to the stream as the next entry of one contiguous sequence.
--
-- Numbers stay texts throughout: prices are stored and returned exactly as the caller (or
-- an earlier call) wrote them and only compared through tonumber, because Lua would write
-- them back with fewer digits. Times come from the server's clock, so that every instance
-- of the group judges by the same one.
--
-- KEYS: 1 the auction's state, 2 the count of auctions, 3 the update sequence,
--       4 the update stream
-- ARGV: 1 the amount, 2 the bidder as a JSON string, 3 the most auctions allowed,
--       4 the update's text before its timestamp, 5 the text after it, 6 the opening price,
--       7 an auction's life in seconds, 8 the stream entries to keep (approximately)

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
  local stateKey, countKey, sequenceKey, streamKey = keys[1], keys[2], keys[3], keys[4]
  local amount, bidder, maxAuctions = args[1], args[2], tonumber(args[3])
  local now = redis.call('TIME')[1]

  local price, leader, endTime, active
  local stored = redis.call('GET', stateKey)
  if stored then
    price, leader, endTime, active = readState(stored)
  end
  if not price then
    -- A text that does not read is replaced by a new auction, which is not counted again.
    if not stored then
      if tonumber(redis.call('GET', countKey) or '0') >= maxAuctions then
        return {'limit'}
      end
      redis.call('INCR', countKey)
    end
    price, leader, endTime, active = args[6], '""', string.format('%d', now + args[7]), 'true'
    redis.call('SET', stateKey, stateText(price, leader, endTime, active))
  end

  if active ~= 'true' then
    return {'closed'}
  end
  if tonumber(endTime) < tonumber(now) then
    redis.call('SET', stateKey, stateText(price, leader, endTime, 'false'))
    return {'ended'}
  end
  if tonumber(amount) <= tonumber(price) then
    return {'low', price}
  end

  redis.call('SET', stateKey, stateText(amount, bidder, endTime, 'true'))
  local sequence = redis.call('INCR', sequenceKey)
  redis.call('XADD', streamKey, 'MAXLEN', '~', args[8], '0-' .. sequence,
             'update', args[4] .. now .. args[5])
  return {'accepted', now}
end

redis.register_function('velmora_bid', bid)
