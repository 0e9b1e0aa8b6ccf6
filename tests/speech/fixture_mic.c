/* A microphone for tests: an ALSA external I/O plugin paced by a timerfd that plays a WAV file (16-bit PCM)
 * and then silence. Options: file, format ("S16_LE", "FLOAT_LE", "U16_LE" or "U8"), rate, channels,
 * hang_ms (start sleeps that long: a device that never starts), fail_ms (the stream reports ENODEV after
 * that long). */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* The plugin's state, reached from each callback through io.private_data. It is allocated when the
   device is opened and freed by mic_close. */
typedef struct {
    snd_pcm_ioplug_t io;
    int timer;
    snd_pcm_format_t format;
    unsigned rate, channels;
    long hang_ms, fail_ms;
    int16_t *wav; /* mono samples */
    size_t wav_len;
    uint64_t played; /* frames handed out */
    struct timespec started;
    int running;
    int gone; /* once gone, the device stays gone, as an unplugged card does */
} mic_t;

static double ms_since(const struct timespec *t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t->tv_sec) * 1e3 + (now.tv_nsec - t->tv_nsec) / 1e6;
}

/* The clock starts after the sleep, so a slow start does not count as recorded time. The timer
   then fires every 10 ms to wake a waiting reader; it sets the pace of the wakeups, while the
   position comes from the clock. */
static int mic_start(snd_pcm_ioplug_t *io) {
    mic_t *m = io->private_data;
    if (m->hang_ms > 0) usleep((useconds_t)m->hang_ms * 1000);
    clock_gettime(CLOCK_MONOTONIC, &m->started);
    struct itimerspec its = {{0, 10 * 1000 * 1000}, {0, 10 * 1000 * 1000}};
    timerfd_settime(m->timer, 0, &its, NULL);
    m->running = 1;
    return 0;
}

static int mic_stop(snd_pcm_ioplug_t *io) {
    mic_t *m = io->private_data;
    /* A zero expiry disarms the timer, so a stopped stream wakes nobody. */
    struct itimerspec its = {{0, 0}, {0, 0}};
    timerfd_settime(m->timer, 0, &its, NULL);
    m->running = 0;
    return 0;
}

/* Reports how far the card has recorded, as an offset into the ring buffer. At 16000 Hz, 312.5 ms
   make 5000 frames; with a buffer of 4096 and the reader at 4000 the limit is 8096, so the result
   is 5000 % 4096 = 904. */
static snd_pcm_sframes_t mic_pointer(snd_pcm_ioplug_t *io) {
    mic_t *m = io->private_data;
    if (!m->running) return 0;
    const double ms = ms_since(&m->started);
    /* The flag is set here and tested separately, so the error persists after a stop and a new
       start reset the clock. */
    if (m->fail_ms > 0 && ms >= m->fail_ms) m->gone = 1;
    if (m->gone) return -ENODEV;
    const uint64_t due = (uint64_t)(ms * m->rate / 1e3);
    /* Never more than one buffer ahead of the reader, as a real card that overruns would stop. */
    const uint64_t limit = io->appl_ptr + io->buffer_size;
    const uint64_t pos = due < limit ? due : limit;
    return (snd_pcm_sframes_t)(pos % io->buffer_size);
}

/* Takes one file sample per frame whatever the stream's rate, so the file should have the rate the
   device is given. Past the end, or with no file loaded, this is silence. */
static float sample_at(mic_t *m, uint64_t frame) { return frame < m->wav_len ? m->wav[frame] / 32768.0f : 0.0f; }

static snd_pcm_sframes_t mic_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    mic_t *m = io->private_data;
    /* The same sample goes to all channels, as the file is read as mono. */
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
        const float v = sample_at(m, m->played + f);
        for (unsigned c = 0; c < m->channels; ++c) {
            const snd_pcm_channel_area_t *a = &areas[c];
            /* ALSA gives first and step in bits, hence the division by 8. With two interleaved
               16-bit channels, step is 32 and first is 16 for the second one, so frame 3 lies at
               byte (16 + 96) / 8 = 14. */
            char *p = (char *)a->addr + (a->first + (offset + f) * a->step) / 8;
            /* The unsigned formats have silence in the middle of their range: 0.0 becomes 32768 in
               U16 and 128 in U8. Formats without a case of their own are written as signed 16-bit. */
            switch (m->format) {
                case SND_PCM_FORMAT_FLOAT_LE:
                    *(float *)p = v;
                    break;
                case SND_PCM_FORMAT_U16_LE:
                    *(uint16_t *)p = (uint16_t)(int)(v * 32767.0f + 32768.0f);
                    break;
                case SND_PCM_FORMAT_U8:
                    *(uint8_t *)p = (uint8_t)(int)(v * 127.0f + 128.0f);
                    break;
                default:
                    *(int16_t *)p = (int16_t)(v * 32767.0f);
                    break;
            }
        }
    }
    /* Counts on across stop and start, so a restarted stream continues in the file where it left
       off. */
    m->played += size;
    return (snd_pcm_sframes_t)size;
}

static int mic_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned nfds, unsigned short *revents) {
    mic_t *m = io->private_data;
    uint64_t ticks;
    (void)pfd;
    (void)nfds;
    /* Empties the timer; otherwise its descriptor would stay readable and each poll would return
       at once. The descriptor is non-blocking, so the loop ends when nothing is left. */
    while (read(m->timer, &ticks, sizeof ticks) > 0) {
    }
    *revents = POLLIN;
    return 0;
}

/* Refuses to bring a lost device back, which keeps a reader's recovery attempt from succeeding. */
static int mic_prepare(snd_pcm_ioplug_t *io) {
    mic_t *m = io->private_data;
    return m->gone ? -ENODEV : 0;
}

static int mic_close(snd_pcm_ioplug_t *io) {
    mic_t *m = io->private_data;
    close(m->timer);
    free(m->wav);
    free(m);
    return 0;
}

static const snd_pcm_ioplug_callback_t mic_callbacks = {
    .start = mic_start,
    .stop = mic_stop,
    .pointer = mic_pointer,
    .transfer = mic_transfer,
    .close = mic_close,
    .prepare = mic_prepare,
    .poll_revents = mic_poll_revents,
};

/* Walks the chunks after the 12-byte RIFF header, each an id and a length, until "data". The
   format chunk is skipped like the others, so the file must really be 16-bit mono. A file that
   cannot be opened leaves wav_len at 0, which plays as silence. */
static void load_wav(mic_t *m, const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return;
    char id[4];
    uint32_t len;
    fseek(f, 12, SEEK_SET);
    while (fread(id, 1, 4, f) == 4 && fread(&len, 4, 1, f) == 1) {
        if (memcmp(id, "data", 4) == 0) {
            m->wav = malloc(len);
            m->wav_len = fread(m->wav, 2, len / 2, f);
            break;
        }
        fseek(f, len, SEEK_CUR);
    }
    fclose(f);
}

/* The macro supplies the signature, with conf, name, stream, mode and the result pointer pcmp.
   Options are read first, then the device is created, and last its parameters are narrowed. */
SND_PCM_PLUGIN_DEFINE_FUNC(vlfixture) {
    snd_config_iterator_t i, next;
    const char *file = NULL, *format = "S16_LE";
    long rate = 16000, channels = 1, hang_ms = 0, fail_ms = 0;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *key;
        if (snd_config_get_id(n, &key) < 0) continue;
        /* Keys that a PCM definition may carry for ALSA itself; an unknown key is an error, so a
           misspelt option does not pass unnoticed. */
        if (!strcmp(key, "comment") || !strcmp(key, "type") || !strcmp(key, "hint")) continue;
        if (!strcmp(key, "file"))
            snd_config_get_string(n, &file);
        else if (!strcmp(key, "format"))
            snd_config_get_string(n, &format);
        else if (!strcmp(key, "rate"))
            snd_config_get_integer(n, &rate);
        else if (!strcmp(key, "channels"))
            snd_config_get_integer(n, &channels);
        else if (!strcmp(key, "hang_ms"))
            snd_config_get_integer(n, &hang_ms);
        else if (!strcmp(key, "fail_ms"))
            snd_config_get_integer(n, &fail_ms);
        else
            return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    /* Zeroed memory matters: running, gone, played and wav_len all start from 0. */
    mic_t *m = calloc(1, sizeof *m);
    if (!m) return -ENOMEM;
    m->format = snd_pcm_format_value(format);
    m->rate = (unsigned)rate;
    m->channels = (unsigned)channels;
    m->hang_ms = hang_ms;
    m->fail_ms = fail_ms;
    m->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (file) load_wav(m, file);

    m->io.version = SND_PCM_IOPLUG_VERSION;
    m->io.name = "Vellicor test microphone";
    m->io.callback = &mic_callbacks;
    m->io.private_data = m;
    /* The application polls the timer, so the descriptor must exist before the plugin is created. */
    m->io.poll_fd = m->timer;
    m->io.poll_events = POLLIN;
    m->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&m->io, name, stream, mode);
    /* Without a created device mic_close will not be called, so everything is released here. From
       success on, that callback owns it. */
    if (err < 0) {
        close(m->timer);
        free(m->wav);
        free(m);
        return err;
    }
    /* One access type, format, channel count and rate each: the device accepts exactly what its
       options say, and a program has to adapt or convert. Only the period size and the number of
       periods leave a choice. */
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned fmt[] = {(unsigned)m->format};
    snd_pcm_ioplug_set_param_list(&m->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    snd_pcm_ioplug_set_param_list(&m->io, SND_PCM_IOPLUG_HW_FORMAT, 1, fmt);
    snd_pcm_ioplug_set_param_minmax(&m->io, SND_PCM_IOPLUG_HW_CHANNELS, m->channels, m->channels);
    snd_pcm_ioplug_set_param_minmax(&m->io, SND_PCM_IOPLUG_HW_RATE, m->rate, m->rate);
    snd_pcm_ioplug_set_param_minmax(&m->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024);
    snd_pcm_ioplug_set_param_minmax(&m->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    *pcmp = m->io.pcm;
    return 0;
}

/* Exports the symbol by which ALSA finds the open function after loading the library; the name
   must match the one defined above. */
SND_PCM_PLUGIN_SYMBOL(vlfixture);
