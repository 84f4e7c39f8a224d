// Fragmented MP4 for Media Source Extensions: an init segment that carries the
// stream's SPS and PPS (avcC), and one movie fragment per access unit. One
// video track, no edit list, no B-frames (the camera encodes none), so decode
// and presentation times are the same.

export const TIMESCALE = 90000;

const ascii = (s) => Array.from(s, (c) => c.charCodeAt(0));
const u16 = (v) => [(v >>> 8) & 0xff, v & 0xff];
const u32 = (v) => [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
// Exact up to 2^53: enough for any decode time at 90 kHz.
const u64 = (v) => [...u32(Math.floor(v / 2 ** 32)), ...u32(v % 2 ** 32)];

export function concat(parts) {
  let length = 0;
  for (const p of parts) length += p.length;
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A box: size, type, then its payload (byte arrays or nested boxes).
function box(type, ...payload) {
  const body = concat(payload.map((p) => (p instanceof Uint8Array ? p : Uint8Array.from(p))));
  return concat([Uint8Array.from([...u32(body.length + 8), ...ascii(type)]), body]);
}
const fullBox = (type, version, flags, ...payload) => box(type, [version, (flags >>> 16) & 0xff, (flags >>> 8) & 0xff, flags & 0xff], ...payload);

const MATRIX = [...u32(0x10000), ...u32(0), ...u32(0), ...u32(0), ...u32(0x10000), ...u32(0), ...u32(0), ...u32(0), ...u32(0x40000000)];

// The NAL unit without its start code (the MP4 form names units by length).
export function stripStartCode(unit) {
  if (unit.length >= 4 && unit[0] === 0 && unit[1] === 0 && unit[2] === 0 && unit[3] === 1) return unit.subarray(4);
  if (unit.length >= 3 && unit[0] === 0 && unit[1] === 0 && unit[2] === 1) return unit.subarray(3);
  return unit;
}

// sps, pps: NAL units without start codes; width, height: the picture size.
export function initSegment(sps, pps, width, height) {
  if (sps.length < 4) throw new RangeError('SPS too short');
  const avcC = box('avcC',
    [1, sps[1], sps[2], sps[3], 0xff, 0xe1, ...u16(sps.length)], sps,
    [1, ...u16(pps.length)], pps);
  const avc1 = box('avc1',
    [0, 0, 0, 0, 0, 0, ...u16(1)], // reserved, data_reference_index
    new Uint8Array(16), // pre_defined, reserved
    [...u16(width), ...u16(height), ...u32(0x480000), ...u32(0x480000), ...u32(0), ...u16(1)],
    new Uint8Array(32), // compressor name
    [...u16(0x18), 0xff, 0xff],
    avcC);
  const stbl = box('stbl',
    fullBox('stsd', 0, 0, u32(1), avc1),
    fullBox('stts', 0, 0, u32(0)),
    fullBox('stsc', 0, 0, u32(0)),
    fullBox('stsz', 0, 0, u32(0), u32(0)),
    fullBox('stco', 0, 0, u32(0)));
  const minf = box('minf',
    fullBox('vmhd', 0, 1, new Uint8Array(8)),
    box('dinf', fullBox('dref', 0, 0, u32(1), fullBox('url ', 0, 1))),
    stbl);
  const mdia = box('mdia',
    fullBox('mdhd', 0, 0, u32(0), u32(0), u32(TIMESCALE), u32(0), u16(0x55c4), u16(0)), // language "und"
    fullBox('hdlr', 0, 0, u32(0), ascii('vide'), new Uint8Array(12), ascii('video'), [0]),
    minf);
  const trak = box('trak',
    fullBox('tkhd', 0, 3, u32(0), u32(0), u32(1), u32(0), u32(0), new Uint8Array(8), u16(0), u16(0), u16(0), u16(0), MATRIX, u32(width * 0x10000), u32(height * 0x10000)),
    mdia);
  const moov = box('moov',
    fullBox('mvhd', 0, 0, u32(0), u32(0), u32(1000), u32(0), u32(0x10000), u16(0x100), new Uint8Array(10), MATRIX, new Uint8Array(24), u32(2)),
    trak,
    box('mvex', fullBox('trex', 0, 0, u32(1), u32(1), u32(0), u32(0), u32(0))));
  return concat([box('ftyp', ascii('isom'), u32(0x200), ascii('isomiso6avc1mp41')), moov]);
}

// units: the access unit's NAL units without start codes (no SPS or PPS:
// those live in the init segment). decodeTime and duration in TIMESCALE units.
export function mediaSegment(sequence, decodeTime, duration, key, units) {
  let size = 0;
  for (const u of units) size += 4 + u.length;
  const data = new Uint8Array(size);
  let at = 0;
  for (const u of units) {
    data.set(u32(u.length), at);
    data.set(u, at + 4);
    at += 4 + u.length;
  }
  // A key frame depends on nothing; any other picture on earlier ones.
  const sampleFlags = key ? 0x02000000 : 0x01010000;
  const trun = (dataOffset) => fullBox('trun', 0, 0x000701, u32(1), u32(dataOffset), u32(duration), u32(size), u32(sampleFlags));
  const moofOf = (dataOffset) => box('moof',
    fullBox('mfhd', 0, 0, u32(sequence)),
    box('traf',
      fullBox('tfhd', 0, 0x020000, u32(1)), // default-base-is-moof
      fullBox('tfdt', 1, 0, u64(decodeTime)),
      trun(dataOffset)));
  // The data offset counts from the moof's first byte to the sample data.
  const length = moofOf(0).length;
  return concat([moofOf(length + 8), box('mdat', data)]);
}
