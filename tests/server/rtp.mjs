// RTP packets of the media ingest: H.264 access units (Annex B) split into
// NAL units and sent one per packet, or as FU-A fragments above the MTU;
// Opus packets one per RTP packet; and key-frame requests found in RTCP.

export const RTP_MTU = 1200;
export const H264_CLOCK = 90000;
export const OPUS_SAMPLES_PER_PACKET = 960; // 20 ms at 48 kHz

// The NAL units of an Annex B byte stream (start codes of 3 or 4 bytes).
export function splitAnnexB(buf) {
  const starts = [];
  for (let i = 0; i + 2 < buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  const nals = [];
  for (let k = 0; k < starts.length; k++) {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : buf.length;
    // A 4-byte start code leaves its leading zero on the previous unit.
    while (k + 1 < starts.length && end > starts[k] && buf[end - 1] === 0) end--;
    if (end > starts[k]) nals.push(buf.subarray(starts[k], end));
  }
  return nals;
}

// RTP payloads of one access unit: [{ payload, marker }], the marker on the last.
export function h264Payloads(nals, mtu = RTP_MTU) {
  const out = [];
  for (const nal of nals) {
    if (nal.length <= mtu) {
      out.push(Buffer.from(nal));
      continue;
    }
    const indicator = (nal[0] & 0xe0) | 28;
    const type = nal[0] & 0x1f;
    const body = nal.subarray(1);
    const step = mtu - 2;
    for (let off = 0; off < body.length; off += step) {
      const first = off === 0;
      const last = off + step >= body.length;
      const header = (first ? 0x80 : 0) | (last ? 0x40 : 0) | type;
      out.push(Buffer.concat([Buffer.from([indicator, header]), body.subarray(off, off + step)]));
    }
  }
  return out.map((payload, i) => ({ payload, marker: i === out.length - 1 }));
}

export function rtpPacket({ payloadType, sequence, timestamp, ssrc, marker = false, payload }) {
  const h = Buffer.alloc(12);
  h[0] = 0x80;
  h[1] = (marker ? 0x80 : 0) | (payloadType & 0x7f);
  h.writeUInt16BE(sequence & 0xffff, 2);
  h.writeUInt32BE(timestamp >>> 0, 4);
  h.writeUInt32BE(ssrc >>> 0, 8);
  return Buffer.concat([h, payload]);
}

// Whether a (compound) RTCP packet asks for a key frame (PLI or FIR).
export function asksKeyFrame(buf) {
  let off = 0;
  while (off + 4 <= buf.length) {
    const fmt = buf[off] & 0x1f;
    const pt = buf[off + 1];
    const words = buf.readUInt16BE(off + 2);
    if (pt === 206 && (fmt === 1 || fmt === 4)) return true;
    off += (words + 1) * 4;
  }
  return false;
}

// A sender of one RTP stream: sequence numbers and SSRC of its own.
export function rtpStream(payloadType) {
  let sequence = Math.floor(Math.random() * 0x10000);
  const ssrc = (Math.floor(Math.random() * 0xfffffff0) + 1) >>> 0;
  return {
    ssrc,
    packet(payload, timestamp, marker = false) {
      const p = rtpPacket({ payloadType, sequence, timestamp, ssrc, marker, payload });
      sequence = (sequence + 1) & 0xffff;
      return p;
    },
  };
}
