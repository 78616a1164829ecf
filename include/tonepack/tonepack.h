/* tonepack: reading sound files, ACM compressed sound among them, as
 * interleaved 16-bit samples, writing ACM and WAV files, and comparing two
 * sound files as the compare program does.
 *
 * A reader opens a headerless 8- or 16-bit PCM file, a PCM WAV file or an
 * ACM file from a path, from memory, or through the caller's read, seek
 * and size functions; the type is detected as the tonepack programs detect
 * it (WAV, then ACM, then headerless 16-bit data) unless it is given;
 * each type tried reads the source again from its start, and detection on a
 * source that cannot go back there fails with TONEPACK_ERROR_SEEK rather
 * than take the data for raw samples.
 * Every function returns a status or a count; nothing is printed. Each
 * reader is independent of every other: two threads may use two readers
 * without locks, but not one reader at once. Usable from C99 and C++. */
#ifndef TONEPACK_TONEPACK_H
#define TONEPACK_TONEPACK_H

/* The version of this header, the same as tonepack_version() of the library
 * it comes with: a program can tell at compile time what it builds against,
 * and at run time whether the library it finds is that one. */
#define TONEPACK_VERSION_MAJOR 1
#define TONEPACK_VERSION_MINOR 0
#define TONEPACK_VERSION_STRING "1.0"

#include <stddef.h>
#include <stdint.h>

/* What the shared library exports; everything else in it stays hidden. A
 * Windows DLL exports what its build marks so (TONEPACK_BUILDING_DLL). */
#if defined(_WIN32) && defined(TONEPACK_BUILDING_DLL)
#define TONEPACK_API __declspec(dllexport)
#elif defined(_WIN32)
#define TONEPACK_API
#elif defined(__GNUC__)
#define TONEPACK_API __attribute__((visibility("default")))
#else
#define TONEPACK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tonepack_status {
  TONEPACK_OK = 0,
  /* A null pointer where one is needed, or a type, count, size or position
   * out of range. */
  TONEPACK_ERROR_ARGUMENT = 1,
  /* The file cannot be opened or read: a read of the source failed. */
  TONEPACK_ERROR_OPEN = 2,
  /* Not a file of the type asked for, or one of its type that cannot be
   * used (a WAV format other than 8- or 16-bit PCM, a header cut short). */
  TONEPACK_ERROR_FORMAT = 3,
  TONEPACK_ERROR_MEMORY = 4,
  /* The source cannot be read again from its start, or moved to where a
   * read needs it; or a seek found the data ending before its position. */
  TONEPACK_ERROR_SEEK = 5,
  /* The output cannot be written (a full disk, a sink that takes less). */
  TONEPACK_ERROR_WRITE = 6,
  /* A call out of order: samples after finish, or more than announced. */
  TONEPACK_ERROR_STATE = 7
} tonepack_status;

typedef enum tonepack_type {
  TONEPACK_TYPE_AUTO = 0, /* detect: WAV, then ACM, then raw 16-bit */
  TONEPACK_TYPE_RAW8 = 1, /* headerless unsigned 8-bit PCM */
  TONEPACK_TYPE_RAW16 = 2, /* headerless signed 16-bit little-endian PCM */
  TONEPACK_TYPE_WAV = 3,
  TONEPACK_TYPE_ACM = 4
} tonepack_type;

typedef struct tonepack_info {
  int64_t sample_count; /* all channels together */
  uint32_t channels;    /* as the header says: 1 for raw data */
  uint32_t rate;        /* as the header says: 22050 for raw data */
  tonepack_type type;   /* the type found */
  int levels;           /* ACM: subband levels; else 0 */
  int subblocks;        /* ACM: rows a block; else 0 */
  int sample_bits;      /* the samples' own width: 8 or 16; 16 for ACM, which
                         * decodes to 16 bits */
  int can_seek;         /* 1 when the source can be read again from its start,
                         * as detection, a seek back and an encoder's second
                         * pass need: a path or memory always; the caller's
                         * functions when their seek moved to 0 as the reader
                         * opened (the probe is made before the first read) */
} tonepack_info;

/* A source of the caller's. read stores up to size bytes at buffer and
 * returns how many (0 at the end), or (size_t)-1 when it cannot read (any
 * count above size counts as that): the reader's call then fails with
 * TONEPACK_ERROR_OPEN instead of taking it for the end. seek moves to offset
 * bytes from the start and returns 0, or nonzero when it cannot; size
 * returns the source's size in bytes, or -1. seek and size may be null. The
 * source is moved only when the reader must read elsewhere than where it
 * stands (where it stands before its first read is taken as its start), and
 * each of its bytes is read once as the reader opens: the types tried read
 * the first bytes from what the reader keeps of them (up to 1 MiB; about
 * 128 KiB in practice). So a source that cannot seek (a pipe, a network
 * stream; seek null or failing) is detected and read forward: a seek
 * forward decodes on, a seek back gives TONEPACK_ERROR_SEEK, and an
 * encoder fed from the reader before it has read takes it once (one that
 * reads its input twice gives TONEPACK_ERROR_SEEK). Headerless samples are
 * counted by the size: without one they are refused. The functions are
 * called only from within the calls of the reader that uses them (or of an
 * encoder fed from it, whose levels search may call them from its threads,
 * but never two at once), and the source must stay valid until it is
 * closed. */
typedef struct tonepack_io {
  size_t (*read)(void* user, void* buffer, size_t size);
  int (*seek)(void* user, int64_t offset);
  int64_t (*size)(void* user);
} tonepack_io;

/* The text a tonepack program would print on standard error, without the
 * newline: "Error: Unsupported WAV format: 'in.wav'", say. */
typedef void (*tonepack_message_callback)(void* user, const char* message);

typedef struct tonepack_reader tonepack_reader;

/* Each open gives *reader a new reader, or null on failure. messages, if not
 * null, receives the lines that explain a failure while the reader opens;
 * name names a source without a path in them. */
TONEPACK_API tonepack_status tonepack_reader_open_path(tonepack_reader** reader, const char* path,
                                          tonepack_type type,
                                          tonepack_message_callback messages, void* user);
/* data must stay valid, and unchanged, until the reader is closed; size is
 * at most INT64_MAX. */
TONEPACK_API tonepack_status tonepack_reader_open_memory(tonepack_reader** reader, const void* data,
                                            size_t size, const char* name, tonepack_type type,
                                            tonepack_message_callback messages, void* user);
/* Opens the file at path as tonepack_reader_open_path does, naming it name
 * in the messages instead of path: a program that reads a copy of its
 * standard input (at /dev/fd/N, say) names it "-". */
TONEPACK_API tonepack_status tonepack_reader_open_path_named(tonepack_reader** reader,
                                                const char* path, const char* name,
                                                tonepack_type type,
                                                tonepack_message_callback messages, void* user);
TONEPACK_API tonepack_status tonepack_reader_open_io(tonepack_reader** reader, const tonepack_io* io,
                                        void* io_user, const char* name, tonepack_type type,
                                        tonepack_message_callback messages, void* user);

/* Stores what the reader found as it opened at *info: the same whatever
 * has been read since. TONEPACK_ERROR_ARGUMENT for a null reader or info. */
TONEPACK_API tonepack_status tonepack_reader_info(const tonepack_reader* reader, tonepack_info* info);

/* Stores the next samples, at most count, at samples and returns how many:
 * fewer than count only at the end, 0 after it; a negative status on
 * failure. The end is where the data ends: a source shorter than its size
 * said ends a headerless or WAV file early, while an ACM file's missing bits
 * decode as zeros up to its sample count. A source that fails is never an
 * end: -TONEPACK_ERROR_OPEN for a read that failed, -TONEPACK_ERROR_SEEK for
 * one that could not be moved back to where the reader stands. Then the
 * samples stored are unspecified, the position stays where it was, and every
 * read gives the same status until a seek succeeds. Damaged ACM data gives
 * silence (tonepack_reader_damage), unless the reader is set to go on after
 * it (tonepack_reader_set_damage), when a read may also end early there. */
TONEPACK_API int64_t tonepack_reader_read(tonepack_reader* reader, int16_t* samples, size_t count);

/* tonepack_reader_read with the samples as floats: each 16-bit sample
 * divided by 32768, so in [-1, 1), exactly. */
TONEPACK_API int64_t tonepack_reader_read_float(tonepack_reader* reader, float* samples,
                                                size_t count);

/* Whether the reads (or seeks) so far have met damaged ACM data: 1, with
 * *sample (when sample is not null) the position of the first sample lost,
 * or 0, with *sample -1 (also for a null reader). From that position to the
 * sample count the reader delivers silence, whatever the sizes of the reads:
 * reads go on as for a sound file, and a caller that must not take silence
 * for sound asks here. The whole ACM block in which the damage lies is
 * lost, so the position is where that block starts. */
TONEPACK_API int tonepack_reader_damage(const tonepack_reader* reader, int64_t* sample);

/* How a reader reads damaged ACM data. */
typedef enum tonepack_damage {
  /* The default: silence from the damaged block to the sample count,
   * whatever the sizes of the reads (see tonepack_reader_damage). */
  TONEPACK_DAMAGE_STOP = 0,
  /* As the tonepack programs read their input: the read that meets a
   * damaged block returns there, fewer than count although the data has
   * not ended, with zeros in the rest of its count; the next read goes on
   * decoding from the bits after the damage. Where the samples after the
   * damage stand then depends on the sizes of the reads. Every sample a read returns counts
   * towards the sample count, which the position still reaches at the end;
   * the zeros that fill a read do not. tonepack_reader_damage says 0, and a
   * seek to any position but 0 gives TONEPACK_ERROR_STATE: where a sample
   * after the damage stands depends on the reads that met it. */
  TONEPACK_DAMAGE_GO_ON = 1
} tonepack_damage;

/* Sets how the reader reads damaged ACM data (for other types it changes
 * nothing): before its first read or seek, else TONEPACK_ERROR_STATE and
 * nothing changes; TONEPACK_ERROR_ARGUMENT for a null reader or another
 * value. An encoder fed from the reader reads it the same way. */
TONEPACK_API tonepack_status tonepack_reader_set_damage(tonepack_reader* reader,
                                                        tonepack_damage damage);

/* Positions the reader at sample (0 to sample_count), so that reads go on
 * exactly as from a read of the whole file from its start. On a source
 * that can seek (tonepack_info.can_seek), headerless and WAV samples are
 * found where they lie, and an ACM file is decoded from the nearest
 * checkpoint before the position: the decoder's state, kept at a block's
 * start about every 16384 samples as the reader decodes (every block for
 * blocks of more), so that a seek decodes at most that many samples and
 * one block, well under 0.1 ms. A seek past all that has been decoded decodes
 * on to the position, keeping checkpoints on the way; a seek to the end
 * decodes nothing. The checkpoints take at most 8 MiB (about 1 KB each for
 * 7 levels; an hour of 44.1 kHz stereo fits at 16384 samples' spacing
 * doubled once); beyond, their spacing doubles. On a source that cannot
 * seek, a move forward decodes on and a move back fails. A seek that
 * cannot reach its position returns
 * TONEPACK_ERROR_SEEK (the source cannot be read again from its start, or
 * its data ends before the position) or TONEPACK_ERROR_OPEN (a read of it
 * failed), never OK, and leaves the position as it was. A move back that
 * fails leaves the reader as it was; a move forward that fails has passed
 * over samples and finds the old position again from the start. Where that
 * cannot be done either (a source that cannot seek), reads give the seek's
 * status until a seek succeeds. */
TONEPACK_API tonepack_status tonepack_reader_seek(tonepack_reader* reader, int64_t sample);

/* The position: the samples read or skipped so far. */
TONEPACK_API int64_t tonepack_reader_tell(const tonepack_reader* reader);

/* How far a long task has come: done of total samples. The encoder's
 * progress is told in the same way (see tonepack_encoder_options). */
typedef void (*tonepack_progress_callback)(void* user, int64_t done, int64_t total);

/* Decodes an ACM file to its end once, keeping every checkpoint, and puts
 * the reader back at its position, for a caller who will seek at random:
 * each seek then decodes at most a checkpoint's spacing. progress, if not
 * null, is called now and then with the samples indexed so far, on this
 * thread, the last call with done equal to total. Nothing to do (OK) for
 * other types, whose samples are found where they lie, and for an ACM
 * file indexed before. TONEPACK_ERROR_STATE on a reader that goes on after
 * damage or whose source cannot seek; a failing source as for a seek. */
TONEPACK_API tonepack_status tonepack_reader_build_index(tonepack_reader* reader,
                                                         tonepack_progress_callback progress,
                                                         void* user);

/* Closes the reader and lets its source go (a path's file is closed; the
 * caller's memory or functions are no longer used). A null reader is
 * ignored. An encoder that was fed from the reader no longer needs it once
 * tonepack_encoder_write_reader has returned. */
TONEPACK_API void tonepack_reader_close(tonepack_reader* reader);

/* The encoder: samples to an ACM file, byte for byte as the tonepack
 * program writes them for the same samples and options. */

/* The encoder's progress (tonepack_progress_callback): done of total
 * samples, the zeros that bring out the filter bank's last values
 * included. Called once a chunk of
 * input (the tonepack program prints a mark for each call); done never
 * falls, and the last call, made by tonepack_encoder_finish at the latest,
 * has done equal to total.
 * A levels search counts its four tries as one run of four times the
 * input's samples, a quarter a try, each try's share ending where the try
 * is given up; tries run side by side (on several threads) make their
 * calls once they have all ended. Always called on the thread that called the encoder's
 * write, write_reader or finish, from within that call, never from a
 * thread of the encoder's own. */

typedef struct tonepack_encoder_options {
  int levels;          /* 2^levels subbands: 0 to 15; 7 by default. With
                        * high_quality, -1 searches 4 to 7 levels for the closest
                        * decoded output, as tonepack -hq does without -l: the
                        * search reads the input once a try, so it takes the
                        * input from a reader (tonepack_encoder_write_reader). */
  int subblocks;       /* rows a block: 1 to 4095; 16 by default */
  double percents;     /* size budget in percent of the samples' raw size, above 1
                        * and at most 100 (50 by default); -1: no budget, the
                        * quantiser loses nothing */
  char design;         /* filter design 'D' (default), 'O', or 'C' from taps */
  int filter_length;   /* designs D and O: half length, 3 or more; 0 for the
                        * default, 11 (17 with high_quality) */
  const double* taps;  /* design C: tap_count tap magnitudes, as a taps file holds */
  int tap_count;
  int high_quality;    /* 1: the encoder of tonepack -hq at the levels given.
                        * Under a budget (percents not -1) it plans the whole
                        * file in a first pass, so, like a search, it takes
                        * its input from a reader only. */
  uint16_t channels;   /* written to the header; 0 (default): the reader's,
                        * for samples written 2 */
  uint32_t rate;       /* written to the header, at most 65535; 0 (default):
                        * the reader's, for samples written 22050 */
  int sample_bits;     /* the samples' own width, which the budget is taken
                        * from as tonepack takes its input's: 8, 16, or 0
                        * (default): the reader's, for samples written 16 */
  int threads;         /* threads for the encoding, 1 to 256; 0 (default): the
                        * processors online, at most 16. Every count gives the
                        * same bytes. */
  tonepack_progress_callback progress; /* if not null, called as the encoding
                        * goes; see tonepack_progress_callback */
  void* progress_user; /* handed to progress */
  const char* taps_file; /* design C, instead of taps: a text file of a tap
                        * count and that many magnitudes, read as the bank is
                        * made; what is wrong with it is said to messages */
} tonepack_encoder_options;

/* The defaults, as the tonepack program has them; the header's channels
 * and rate and the samples' width taken from a reader (for samples written:
 * 2, 22050 and 16, the program's), the threads from the processors. */
TONEPACK_API void tonepack_encoder_options_init(tonepack_encoder_options* options);

/* A destination of the caller's: write takes size bytes and returns how many
 * it took; fewer ends the encoding with TONEPACK_ERROR_WRITE. */
typedef struct tonepack_sink {
  size_t (*write)(void* user, const void* data, size_t size);
} tonepack_sink;

typedef struct tonepack_encoder tonepack_encoder;

typedef struct tonepack_encoder_result {
  int64_t bytes;          /* the file's size, the 14-byte header included */
  int64_t clipped;        /* subband values beyond 16 bits, clipped */
  int32_t largest_clipped;/* the one of the largest magnitude, if any */
  int filter_length;      /* the half length the bank used */
  int levels;             /* the levels used, the search's choice among them */
} tonepack_encoder_result;

/* A sample count not known as an encoder opens. */
#define TONEPACK_UNKNOWN_SAMPLE_COUNT (-1)

/* Each open makes an encoder for sample_count samples (all channels
 * together, at most 2^31 - 1) with options (null: the defaults); the
 * header is written with the first samples (or by finish), once it is
 * known whether a reader gives its fields. An option out of range gives
 * TONEPACK_ERROR_ARGUMENT and a line that names it to messages ("'levels'
 * should be between 0 and 15, or -1 with high_quality"), as does a design
 * whose bank cannot be made ("Error: Cannot create coder"). A path's file
 * is created with the mode 0666 less the process's umask (an existing
 * file keeps its mode), written under a temporary name and put in place by
 * finish, so a failed encoding leaves what was there. Memory grows as the
 * encoding goes; see tonepack_encoder_memory. The library never changes
 * the umask or any other state of the process.
 * With sample_count TONEPACK_UNKNOWN_SAMPLE_COUNT the count is that of the
 * samples written by finish, or the reader's for tonepack_encoder_write_reader.
 * A budget is shared out between the blocks of the whole count (and -hq
 * plans for the whole file), so the encoder holds the samples written, in
 * memory up to 8 MiB, then in a hidden temporary file in TMPDIR (removed on
 * a failure or a signal, as the output's is), and encodes them in finish:
 * the bytes are those of an encoder told the count, whatever the options,
 * a levels search and -hq under a budget among them. The output is then
 * written by finish, and the progress told there. */
TONEPACK_API tonepack_status tonepack_encoder_open_path(tonepack_encoder** encoder, const char* path,
                                           int64_t sample_count,
                                           const tonepack_encoder_options* options,
                                           tonepack_message_callback messages, void* user);
TONEPACK_API tonepack_status tonepack_encoder_open_sink(tonepack_encoder** encoder, const tonepack_sink* sink,
                                           void* sink_user, int64_t sample_count,
                                           const tonepack_encoder_options* options,
                                           tonepack_message_callback messages, void* user);
TONEPACK_API tonepack_status tonepack_encoder_open_memory(tonepack_encoder** encoder, int64_t sample_count,
                                             const tonepack_encoder_options* options,
                                             tonepack_message_callback messages, void* user);

/* The next count samples, in pieces of any size. More than are left of
 * those announced gives TONEPACK_ERROR_STATE; a count above INT32_MAX,
 * which no file holds, TONEPACK_ERROR_ARGUMENT; either changes nothing.
 * An encoder that needs its input twice (levels -1, or high_quality under a
 * budget) cannot take samples this way: a write gives TONEPACK_ERROR_STATE
 * and a line saying so and writes nothing; the encoder still takes a
 * reader, and closed without one leaves no file. */
TONEPACK_API tonepack_status tonepack_encoder_write(tonepack_encoder* encoder, const int16_t* samples,
                                       size_t count);

/* tonepack_encoder_write of float samples, as a float WAV file is turned
 * into 16 bits: each multiplied by 32768, rounded to the nearest integer
 * (halves away from zero), and clipped to -32768 .. 32767; NaN gives 0. A
 * sample read by tonepack_reader_read_float comes back as it was. */
TONEPACK_API tonepack_status tonepack_encoder_write_float(tonepack_encoder* encoder,
                                                          const float* samples, size_t count);

/* All the samples of source, a reader opened on the input, read from its
 * start (again for each try of the levels search) whatever its position:
 * its sample count must be the encoder's. The header's channels and rate
 * and the samples' width that the options leave 0 are the reader's (a rate
 * above 65535, which the header cannot hold, gives TONEPACK_ERROR_ARGUMENT
 * and a line). The only way to feed an encoder that searches its levels or
 * plans the file in a first pass; for any other, the same as writing them
 * (the samples its reads give: silence after damaged ACM data). A levels
 * search runs its tries one after another on one thread, side by side on
 * several (sharing one bank where they can). A path's encoder keeps them
 * in hidden files beside the output (".NAME.hq-XXXXXX"; for a device or
 * standard output in $TMPDIR as ".tonepack.hq-XXXXXX"), removed by the end
 * of the search, the best put in place by finish; a sink's or memory's
 * encoder keeps them in memory. A read of source that fails gives TONEPACK_ERROR_OPEN and no file: what
 * follows gives TONEPACK_ERROR_STATE. */
TONEPACK_API tonepack_status tonepack_encoder_write_reader(tonepack_encoder* encoder,
                                                           tonepack_reader* source);

/* Completes the file (samples not written count as zeros) and gives its
 * figures. An encoder that needs its input twice and was given no reader
 * has none: TONEPACK_ERROR_STATE. */
TONEPACK_API tonepack_status tonepack_encoder_finish(tonepack_encoder* encoder,
                                        tonepack_encoder_result* result);

/* After finish, for an encoder opened on memory: the file's bytes, valid
 * until the encoder is closed. */
TONEPACK_API tonepack_status tonepack_encoder_memory(const tonepack_encoder* encoder, const void** data,
                                        size_t* size);

/* Closes the encoder; one not finished leaves no file at its path. */
TONEPACK_API void tonepack_encoder_close(tonepack_encoder* encoder);

/* A text for every status, "unknown status" for any other number. */
TONEPACK_API const char* tonepack_status_text(tonepack_status status);

/* The library's version, "MAJOR.MINOR". */
TONEPACK_API const char* tonepack_version(void);

/* The comparison of two sound files, as the compare program makes it. */

typedef struct tonepack_comparison {
  int32_t largest_first;    /* the largest absolute sample value of the first */
  int32_t largest_second;   /* and of the second */
  int32_t largest_error;    /* the largest absolute difference of two samples */
  double mean_square_error; /* the squared differences summed, over the larger
                             * of the two sample counts; 0 when both are
                             * empty. Its square root is the RMS error. */
} tonepack_comparison;

/* Reads first and second side by side, from where they stand (their start
 * when just opened) to the ends of their data, in requests of 4096 samples
 * each, zeros standing in for the samples a request did not give (those of
 * the shorter file, the rest of a read that went on after damaged ACM data;
 * see tonepack_reader_set_damage), and stores the figures at *result. The
 * same figures, to the last bit, on every machine. TONEPACK_ERROR_ARGUMENT
 * for a null pointer or one reader given twice; a read's failure gives its
 * status, with *result unspecified. */
TONEPACK_API tonepack_status tonepack_compare(tonepack_reader* first, tonepack_reader* second,
                                              tonepack_comparison* result);

/* The WAV writer: 16-bit PCM samples behind the canonical 44-byte header,
 * as the toneunpack program writes them. */

typedef struct tonepack_wav_writer tonepack_wav_writer;

/* Each open makes a writer of sample_count samples (all channels together)
 * and writes the header: channels 1 to 32767 and rate 1 to what keeps the
 * byte rate, rate x channels x 2, within 32 bits; sample_count 0 to
 * 2147483629, which keeps the RIFF size within 32 bits. A value out of
 * range gives TONEPACK_ERROR_ARGUMENT and a line that names it to messages.
 * A path's file follows the encoder's rules: a regular file (or none yet)
 * is written under a hidden temporary name beside it and put in place by
 * finish, so that a writer closed unfinished, or a failed finish, leaves
 * what was there; a device, a FIFO, and "-" or a path that names standard
 * output, are written directly. A path that cannot be opened gives
 * TONEPACK_ERROR_OPEN after lines ending in "Cannot open output file.".
 * A sink that takes fewer bytes than it is given fails the write with
 * TONEPACK_ERROR_WRITE. */
TONEPACK_API tonepack_status tonepack_wav_writer_open_path(tonepack_wav_writer** writer,
                                              const char* path, uint32_t channels,
                                              uint32_t rate, int64_t sample_count,
                                              tonepack_message_callback messages, void* user);
TONEPACK_API tonepack_status tonepack_wav_writer_open_sink(tonepack_wav_writer** writer,
                                              const tonepack_sink* sink, void* sink_user,
                                              uint32_t channels, uint32_t rate,
                                              int64_t sample_count,
                                              tonepack_message_callback messages, void* user);

/* The next count samples, in pieces of any size; more than are left of
 * those announced gives TONEPACK_ERROR_STATE and writes nothing. A path's
 * write errors are told by finish. */
TONEPACK_API tonepack_status tonepack_wav_writer_write(tonepack_wav_writer* writer,
                                                       const int16_t* samples, size_t count);

/* Completes the file, the samples not written as zeros, and puts a path's
 * file in place. On a write error anywhere gives TONEPACK_ERROR_WRITE,
 * after the lines naming the path and "Cannot write output file.", and
 * leaves the old file as it was. Once only: again, TONEPACK_ERROR_STATE. */
TONEPACK_API tonepack_status tonepack_wav_writer_finish(tonepack_wav_writer* writer);

/* Closes the writer; one not finished leaves no file at its path (what was
 * there stays). A null writer is ignored. */
TONEPACK_API void tonepack_wav_writer_close(tonepack_wav_writer* writer);

/* For programs built on the library. */

/* The name a tonepack program prints for a type ("Input type: WAV"): "RAW8",
 * "RAW16", "WAV", "ACM"; "AUTO" for TONEPACK_TYPE_AUTO, "unknown type" for
 * any other number. */
TONEPACK_API const char* tonepack_type_name(tonepack_type type);

/* Makes the signals that would end the process (SIGINT, SIGTERM, SIGHUP,
 * ...; SIGKILL cannot be caught) first remove every temporary file the
 * library has made and not yet renamed into place or removed (an encoder's
 * output under its hidden name, say), then end the process by that same
 * signal. Process-wide and never done by the library itself: a program
 * opts in, once, before its work. Only a signal at its default action is
 * taken over: one ignored stays ignored, and a handler already installed
 * stays. */
TONEPACK_API void tonepack_remove_temporary_files_on_signals(void);

/* Process-wide, for a program that writes its data to standard output:
 * when output_path names standard output ("-", or the file standard output
 * is, such as /dev/stdout), keeps standard output's file for the outputs
 * opened on that path from now on (an encoder's or a WAV writer's) and
 * points the descriptor of standard output at standard error, so that what
 * the program prints there goes to standard error and the data stays clean;
 * returns 1. Otherwise changes nothing and returns 0. Call before anything
 * flushes standard output: what is in its buffer goes to standard error
 * too. Never done by the library itself. */
TONEPACK_API int tonepack_set_standard_output_aside(const char* output_path);

/* The most bytes an ACM reader can use of an input that begins with the
 * size bytes at bytes: the 14-byte header and the longest stream its sample
 * count and shape allow, every value at its widest. -1 when they do not
 * begin with an ACM header (fewer than 14 bytes, another magic number). A
 * program that copies a pipe to read it keeps no more than this, or, for
 * other data, than the largest file any reader takes. */
TONEPACK_API int64_t tonepack_acm_largest_file(const void* bytes, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TONEPACK_TONEPACK_H */
