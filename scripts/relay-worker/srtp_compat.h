// The libsrtp 3 calls the relay worker makes, on top of Debian's libsrtp 2.
// libsrtp 3 protects from an input buffer into an output buffer with explicit
// lengths; libsrtp 2 works in place on an int length. Each wrapper copies the
// input into the output buffer when they differ, checks the room the
// libsrtp 2 call may write into, and reports the new length.
#pragma once

#include <srtp2/srtp.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Error codes libsrtp 2 does not have; values follow libsrtp 3's numbering.
#define srtp_err_status_buffer_small (static_cast<srtp_err_status_t>(28))
#define srtp_err_status_cryptex_err (static_cast<srtp_err_status_t>(29))

namespace srtp_compat
{
	inline srtp_err_status_t Protect(
	  srtp_t ctx, const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen, size_t extra, bool rtcp)
	{
		if (!out || !outLen || inLen > static_cast<size_t>(INT_MAX) - extra || *outLen < inLen + extra)
			return srtp_err_status_buffer_small;
		if (out != in)
			std::memmove(out, in, inLen);
		int len = static_cast<int>(inLen);
		const srtp_err_status_t err = rtcp ? ::srtp_protect_rtcp(ctx, out, &len) : ::srtp_protect(ctx, out, &len);
		if (err == srtp_err_status_ok)
			*outLen = static_cast<size_t>(len);
		return err;
	}

	inline srtp_err_status_t Unprotect(
	  srtp_t ctx, const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen, bool rtcp)
	{
		if (!out || !outLen || inLen > static_cast<size_t>(INT_MAX) || *outLen < inLen)
			return srtp_err_status_buffer_small;
		if (out != in)
			std::memmove(out, in, inLen);
		int len = static_cast<int>(inLen);
		const srtp_err_status_t err = rtcp ? ::srtp_unprotect_rtcp(ctx, out, &len) : ::srtp_unprotect(ctx, out, &len);
		if (err == srtp_err_status_ok)
			*outLen = static_cast<size_t>(len);
		return err;
	}
} // namespace srtp_compat

// The worker only uses MKI index 0 (no MKI).
inline srtp_err_status_t srtp3_protect(
  srtp_t ctx, const uint8_t* rtp, size_t rtpLen, uint8_t* srtp, size_t* srtpLen, size_t /*mkiIndex*/)
{
	return srtp_compat::Protect(ctx, rtp, rtpLen, srtp, srtpLen, SRTP_MAX_TRAILER_LEN, false);
}

inline srtp_err_status_t srtp3_unprotect(
  srtp_t ctx, const uint8_t* srtp, size_t srtpLen, uint8_t* rtp, size_t* rtpLen)
{
	return srtp_compat::Unprotect(ctx, srtp, srtpLen, rtp, rtpLen, false);
}

inline srtp_err_status_t srtp3_protect_rtcp(
  srtp_t ctx, const uint8_t* rtcp, size_t rtcpLen, uint8_t* srtcp, size_t* srtcpLen, size_t /*mkiIndex*/)
{
	// SRTCP adds the 4-byte index word besides the trailer.
	return srtp_compat::Protect(ctx, rtcp, rtcpLen, srtcp, srtcpLen, SRTP_MAX_TRAILER_LEN + 4, true);
}

inline srtp_err_status_t srtp3_unprotect_rtcp(
  srtp_t ctx, const uint8_t* srtcp, size_t srtcpLen, uint8_t* rtcp, size_t* rtcpLen)
{
	return srtp_compat::Unprotect(ctx, srtcp, srtcpLen, rtcp, rtcpLen, true);
}

inline srtp_err_status_t srtp3_stream_remove(srtp_t session, uint32_t ssrc)
{
	return ::srtp_remove_stream(session, ssrc);
}

#define srtp_protect srtp3_protect
#define srtp_unprotect srtp3_unprotect
#define srtp_protect_rtcp srtp3_protect_rtcp
#define srtp_unprotect_rtcp srtp3_unprotect_rtcp
#define srtp_stream_remove srtp3_stream_remove
