#pragma once
// Points ALSA at the fixture microphones: a throw-away HOME whose .asoundrc declares them. Set up once per
// process, before the first ALSA call, since the library reads its configuration once.
#include <cstdlib>
#include <fstream>
#include <string>

#include "speech_support.h"

namespace speech_test {

struct MicEnvironment {
    TempDir home;
    fs::path wav = home / "speech.wav";

    MicEnvironment() {
        write_tone_wav(wav, 0.3, 1.0, 0.2);
        std::ofstream rc(home / ".asoundrc");
        rc << "pcm_type.vlfixture { lib \"" << FIXTURE_MIC_PLUGIN << "\" }\n";
        auto device = [&](const std::string &name, const std::string &options) {
            rc << "pcm." << name << " { type vlfixture file \"" << wav.string() << "\" " << options
               << " hint { show on description \"" << name << "\" } }\n";
        };
        device("!default", "");
        device("vl_float48", "format \"FLOAT_LE\" rate 48000 channels 2");
        device("vl_u16", "format \"U16_LE\"");
        device("vl_u8", "format \"U8\"");
        device("vl_hang", "hang_ms 1500");
        device("vl_gone", "fail_ms 300");
        rc.close();
        setenv("HOME", home.path().c_str(), 1);
    }

    static MicEnvironment &get() {
        static MicEnvironment env;
        return env;
    }
};

}  // namespace speech_test
