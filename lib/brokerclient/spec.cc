/*
 * Unpacks the embedded OpenAPI document: the text pieces are joined, decoded from base64 and then
 * decompressed. decodeSpec does this work anew on each call, decodeSpecCached does it once and
 * returns a function that hands out the stored result, and GetSpec uses such a function built
 * during static initialisation. A failure is stored like a success and returned to each caller.
 */
#include "lib/brokerclient/spec.h"

#include <zlib.h>

#include <array>
#include <memory>

#include "lib/base64/base64.h"
#include "lib/errors/error.h"

namespace lib::brokerclient {
namespace {

// The order of the pieces matters. They are decoded only after joining, so a piece need not be
// valid base64 by itself.
constexpr std::array swaggerSpec = {
    "H4sIAAAAAAACA+1a3W/bNhB/z19BaAP6ksWJm2Fbhz2k7YIFSAfDSZ6KPNDS2WYjkSpJxTUC/+87UpIt",
    "6tt1smWw+5BK/Lq7H493vxP9dESIJ2LgNGbeO+K9PTk9OfWOTSvjU4FNT/iMb5rpEMyIq9EH8l6KB5Dk",
    "YnRlh2L3I0jFBDcDhuslsD0A5UsW66zvI1O+wLFLQnlAJMyY0pKaXiKmRM+BKJCPzAeFL1SnLSwAn0pl",
    "RlDCRQD4NAV54qGIlVXVTEIFUMJnKzbVGTsSGRqxc61j9W4wOBv+YpQ7OfPsgBX+vbcLxFTP1cbYweNw",
    "EGSqrluxfQa68Joil6p/FRg5+ZybVOWb1JYMCztBJVFE5dIMvmQIwWIOEtCszMg3KgeAhAgNcFWcHFNJ",
    "I9BFS9N/T4VnHMdxlJGQLfq3eT12hzC7HV8T3Ipyl4SvCZNgDNIygVKv8ucQUQeFrEcv41SqlozPPKd7",
    "VVql5BZG4bUDpEoX5zuzm2xNYfuf2Zo5SNHW9fN9YeclqFhwBaqkjDc8Pa3oV5ZYkIT+FQrfemwZCl9w",
    "9DddZy2N45ClswZflOC/+3M8j6D/uLu9/OnXmhlt2NneHyVMjWo/DHwRoWUoWA3SKWqwDhLjzGqvssTq",
    "qO191eQ73nkPuCbURCZ0F6VfL0Z/SinkS+Bz1olPxJRCpydCEsYfacgCMgEqMR9ozAp8DzF724kZF5rQ",
    "MBQLDDX7h895Jz550jM4TUXC9w+ln3tEJoYYSE5DAkaHvYMogClNQt0JU8LhWwy+hmB/gDoqP6X/ZwBa",
    "Qltk24OnAjdc4duGPa2KhDdO2gkv9t9gLgihF+MdWw0wUSAMa55rWX1O+l6S7BqOvydc9zWa2p/qWur1",
    "XgTLMtltMaHxUG9/pNsOdPtxzrx/XDho44xIfs9Jfi7+T0MJNFhm5TbWm8ExSTjCwGeIZWO4Hfbggpsl",
    "DR3sXPJAvw/0+0C/XyH9TvPQHtPv89PfOlGKhdTm2CnhP4AmJsmSPLYyThIFh6rlULUcqpbdq5b1h/2N",
    "9M3HeQV+Iple3hh1HEbkpYnwIkH261QtOYc19wBObWKXsKzDzvRqi6fM7qKgi5hdChnVS8mYckEO8CQq",
    "VTGG0rkExzNbN459t3FmWmqJcsl/LkZXGLtllBVULt1eu6Q3kkILX4S7qG5gfDxz9bRtQ7dtAZM0VvYy",
    "APc6SnjmxyTO9axYcCspVyYW72KC9mNX1yRQvbTUufQunPPytV5LMfmCZ72oJQ0CZoTQELcIq2zNqmy/",
    "qRZbNesL31Bj8gDLAXLFBEihrK7o/LH2+spaovqaUajRHMCbynOnmK3dgLgRjuKalfDaXLeuGuVvs0g1",
    "dlVw3Fxg9ASv2VRaE3C6I3UephqNBx7EAhP0nQw7jW+v9e/G16VS/40i+fItCphc8kEELdgb/jAD2SF/",
    "Yq+kjUyzIvHNku1SP4FSdAY72l2SG2WLNop2Pmtts5ebgNK8djkofgeONrRhwJy0CqpLIj1MKMX0xsN4",
    "nd9R7rY36eV6wSXzS/VjQjnBgIs5WJmkacesI/vzxIrjLe5kuRP8KlK3CHM9pK5/adAhNfF9hKdZ4kSI",
    "ECjv3gOUKp1dWFCVlZmN0nVtku92sdvaTWyJ1S3f7HbMeHnIrj85DdZumQFfOi2Mr/+btHCIkm1R8l87",
    "HG6lt+N5sCnZsaOSLPs5vf8MdOGv29sRUZrqRHVwhehZaMLC/JptgbtBFlJ0MslSFZxXvNXftzkF7+f7",
    "za/ajlb/ABCshFraJwAA",
};

lib::Result<std::string> gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return errors::New("gzip: cannot start the reader");
  // zlib's field is not const by default, but inflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before rc is examined, because the call that returns Z_STREAM_END may also deliver
    // the last bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Input that is cut short makes no more progress and leaves the loop with Z_BUF_ERROR, so only a
  // stream read to its end and checksum counts as success.
  if (rc != Z_STREAM_END) return errors::New("gzip: unexpected EOF or invalid data");
  return out;
}

// Decoded at process start.
const std::function<lib::Result<std::string>()> processSpec = decodeSpecCached();

}  // namespace

lib::Result<std::string> decodeSpec() {
  std::string joined;
  for (const char* piece : swaggerSpec) joined += piece;
  lib::Result<std::string> zipped = lib::base64::DecodeBase64Padded(joined);
  if (!zipped.ok()) return errors::Errorf("error base64 decoding spec: %w", errors::New("illegal base64 data"));
  lib::Result<std::string> text = gunzip(*zipped);
  if (!text.ok()) return errors::Errorf("error decompressing spec: %w", text.error());
  return text;
}

std::function<lib::Result<std::string>()> decodeSpecCached() {
  // Shared and const, so copies of the returned function use one result and can read it from
  // several threads without a lock.
  auto result = std::make_shared<const lib::Result<std::string>>(decodeSpec());
  return [result] { return *result; };
}

// Needs processSpec to be initialised, so call it once main has started, not from another file's
// static initialiser.
lib::Result<std::string> GetSpec() { return processSpec(); }

}  // namespace lib::brokerclient
