/* tonepack: reading sound files, ACM compressed sound among them, as
 * interleaved 16-bit samples.
 *
 * A reader opens a headerless 8- or 16-bit PCM file, a PCM WAV file or an
 * ACM file from a path, from memory, or through the caller's read, seek
 * and size functions; the type is detected as the tonepack programs detect
 * it (WAV, then ACM, then headerless 16-bit data) unless it is given.
 * Every function returns a status or a count; nothing is printed. Each
 * reader is independent of every other: two threads may use two readers
 * without locks, but not one reader at once. Usable from C99 and C++. */
#ifndef TONEPACK_TONEPACK_H
#define TONEPACK_TONEPACK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tonepack_status {
  TONEPACK_OK = 0,
  /* A null pointer where one is needed, or a type or position out of range. */
  TONEPACK_ERROR_ARGUMENT = 1,
  /* The file cannot be opened or read. */
  TONEPACK_ERROR_OPEN = 2,
  /* Not a file of the type asked for, or one of its type that cannot be
   * used (a WAV format other than 8- or 16-bit PCM, a header cut short). */
  TONEPACK_ERROR_FORMAT = 3,
  TONEPACK_ERROR_MEMORY = 4,
  /* The source cannot be read again from its start. */
  TONEPACK_ERROR_SEEK = 5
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
} tonepack_info;

/* A source of the caller's. read stores up to size bytes at buffer and
 * returns how many (0 at the end); seek moves to offset bytes from the start
 * and returns 0, or nonzero when it cannot; size returns the source's size
 * in bytes, or -1. The functions are called only from within the calls of
 * the reader that uses them, and the source must stay valid until it is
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
tonepack_status tonepack_reader_open_path(tonepack_reader** reader, const char* path,
                                          tonepack_type type,
                                          tonepack_message_callback messages, void* user);
/* data must stay valid, and unchanged, until the reader is closed. */
tonepack_status tonepack_reader_open_memory(tonepack_reader** reader, const void* data,
                                            size_t size, const char* name, tonepack_type type,
                                            tonepack_message_callback messages, void* user);
tonepack_status tonepack_reader_open_io(tonepack_reader** reader, const tonepack_io* io,
                                        void* io_user, const char* name, tonepack_type type,
                                        tonepack_message_callback messages, void* user);

tonepack_status tonepack_reader_info(const tonepack_reader* reader, tonepack_info* info);

/* Stores the next samples, at most count, at samples and returns how many:
 * fewer than count only at the end, 0 after it; a negative status on
 * failure. */
int64_t tonepack_reader_read(tonepack_reader* reader, int16_t* samples, size_t count);

/* Positions the reader at sample (0 to sample_count), so that reads go on
 * exactly as from a read of the whole file from its start. A move back
 * reopens the source and decodes forward from the start: a seek costs as
 * much as reading the samples before the position. */
tonepack_status tonepack_reader_seek(tonepack_reader* reader, int64_t sample);

/* The position: the samples read or skipped so far. */
int64_t tonepack_reader_tell(const tonepack_reader* reader);

void tonepack_reader_close(tonepack_reader* reader);

/* A text for every status, "unknown status" for any other number. */
const char* tonepack_status_text(tonepack_status status);

/* The library's version, "MAJOR.MINOR". */
const char* tonepack_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TONEPACK_TONEPACK_H */
