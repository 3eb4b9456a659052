// Conversions between a MetaData store and an AMessage of named media values
// ("mime", "width", "csd-0", ...). Nothing in the relay converts media descriptions; they
// keep the foundation's media helpers whole. Plain functions: any thread may call them
// for objects it alone uses.
//
// A missing required value (the MIME type; channel count and sample rate of audio; width
// and height of video) is reported and the conversion goes on without it. Codec-specific
// data travels as the buffers "csd-0" and "csd-1": parameter sets with 00 00 00 01 start
// codes for AVC and HEVC, the decoder-specific bytes of an esds descriptor, or the Vorbis
// and Opus headers. Malformed configuration records give no codec-specific data.
#pragma once

#include "relay/foundation/a_message.h"
#include "relay/foundation/meta_data.h"
#include "relay/foundation/strong_pointer.h"

namespace mirado {

// OK, or ERR_BAD_VALUE when Vorbis data lacks its setup header.
status_t convertMetaDataToMessage(const sp<MetaData>& meta, sp<AMessage>* format);

void convertMessageToMetaData(const sp<AMessage>& format, sp<MetaData>& meta);

}  // namespace mirado
