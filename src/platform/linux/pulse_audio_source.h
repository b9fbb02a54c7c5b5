// Audio capture on Linux through PulseAudio (libpulse with a threaded main loop). The default input
// device is the server's default source, read in its own sample specification, unless that source is the
// monitor of a sink (what the machine plays back is not an input: there is then no input device); the record stream asks
// for the same format in the machine's byte order and the same rate, channels and channel map, and is
// never moved to another source: a source that goes away fails the stream.
//
// Formats: U8 is u8, S16 is i16, S32 is i32, FLOAT32 is f32; S24 (packed, 3 bytes) and S24_32 are both
// delivered as i24 in 32-bit words (the packed form is widened here). A-law, mu-law and anything else
// are reported as unsupported.
//
// Threads and bounds: each default_input() opens its own connection and main loop, whose thread is the
// capture thread that runs both callbacks. Connecting and reading the default source take at most
// 3 seconds together (the server is never spawned), building the stream at most its build time-out,
// starting it at most 3 seconds: no server, a silent server or a vanished source fail, never hang.
// Blocks of about 20 ms are asked for.
//
// The library: the program does not link libpulse. The first default_input() of the process loads
// libpulse.so.0 and resolves every function used here into one table, owned by the process and kept to
// its end; until then no audio library is mapped. The load comes before the 3-second bound above and
// is not counted in it (tens to a few hundred milliseconds on a busy machine). When the library cannot
// be loaded or lacks one of the functions, that and every later default_input() answers nothing (no
// input device) without trying again.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_source.h"

namespace kivra::platform::linux_host {

// The PulseAudio source; `application_name` names the program to the server.
[[nodiscard]] std::unique_ptr<AudioSource> make_pulse_audio_source(std::string application_name);

// The same source over `library` (a name the dynamic loader searches for, or a path) instead of the
// process's libpulse: loaded by this source alone on its first default_input(), with the same checks,
// and kept as above. For tests of a library that is missing or incomplete.
[[nodiscard]] std::unique_ptr<AudioSource> make_pulse_audio_source_loading(std::string application_name,
                                                                           std::string library);

}  // namespace kivra::platform::linux_host
