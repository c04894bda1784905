'use strict';
// The auction rules both peers share: opening price 1000 on first sight, one hour to
// run, a bid must exceed the current price; the update text and the error replies.

const OPENING_PRICE = 1000;
const LIFETIME_SECONDS = 3600;
const MAX_AUCTIONS = 1000000;

const auctions = new Map();

// JSON.stringify leaves <, > and & alone; the protocol escapes them.
const ESCAPES = { '<': '\\u003c', '>': '\\u003e', '&': '\\u0026', '\u2028': '\\u2028', '\u2029': '\\u2029' };
function encode(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g, (c) => ESCAPES[c]);
}

function text(v) {
  return v === undefined || v === null ? '' : v;
}

// Returns { update } for an accepted bid or { error } with the reply to the bidder.
function processBid(payload) {
  let bid;
  try {
    bid = JSON.parse(payload);
  } catch (e) {
    return { error: 'error: invalid bid payload: ' + e.message };
  }
  if (bid === null || typeof bid !== 'object' || Array.isArray(bid)) {
    return { error: 'error: invalid bid payload: not an object' };
  }
  const auctionId = text(bid.auction_id);
  const userId = text(bid.user_id);
  const amount = bid.amount === undefined || bid.amount === null ? 0 : bid.amount;
  if (typeof auctionId !== 'string' || typeof userId !== 'string' || typeof amount !== 'number') {
    return { error: 'error: invalid bid payload: wrong member type' };
  }
  const now = Math.floor(Date.now() / 1000);

  let auction = auctions.get(auctionId);
  if (auction === undefined) {
    if (auctions.size >= MAX_AUCTIONS) return { error: 'error: auction limit reached' };
    auction = { price: OPENING_PRICE, bidder: '', end: now + LIFETIME_SECONDS, active: true };
    auctions.set(auctionId, auction);
  }
  if (!auction.active) return { error: 'error: auction ' + auctionId + ' is closed' };
  if (auction.end < now) {
    auction.active = false;
    return { error: 'error: auction ' + auctionId + ' has ended' };
  }
  if (amount <= auction.price) {
    return {
      error:
        'error: bid amount ' + amount.toFixed(2) + ' must be higher than current price ' +
        auction.price.toFixed(2),
    };
  }
  auction.price = amount;
  auction.bidder = userId;
  const update = encode({
    data: { auction_id: auctionId, user_id: userId, amount: amount, timestamp: now },
    type: 'BID_UPDATE',
  });
  return { update };
}

function portFromArgs() {
  const i = process.argv.indexOf('--port');
  const port = Number(i >= 0 ? process.argv[i + 1] : process.env.PORT || 8080);
  if (!Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error('usage: node ' + process.argv[1] + ' --port N');
    process.exit(2);
  }
  return port;
}

module.exports = { processBid, portFromArgs };
