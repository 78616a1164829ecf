/* The reader from C99: a path and memory give the same samples, and a seek
 * gives what the read from the start gave. Exits 0 when all holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tonepack/tonepack.h"

/* Each call asks for at most 1000 samples, so 2500 go as 1000, 1000 and 500; a read that gives 0
   or less ends the loop early. The caller frees the result, and NULL means no memory. */
static int16_t* ReadAll(tonepack_reader* reader, int64_t count) {
  /* A count of 0 still asks for one sample, since malloc(0) may return NULL and would pass for a
     failure. */
  int16_t* samples = malloc((size_t)(count > 0 ? count : 1) * sizeof *samples);
  int64_t at = 0;
  while (samples != NULL && at < count) {
    const int64_t left = count - at;
    const int64_t got = tonepack_reader_read(reader, samples + at, left < 1000 ? (size_t)left : 1000);
    if (got <= 0) break;
    at += got;
  }
  return samples;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tonepack_reader* fromPath = NULL;
  if (tonepack_reader_open_path(&fromPath, argv[1], TONEPACK_TYPE_AUTO, NULL, NULL) != TONEPACK_OK) {
    return 1;
  }
  tonepack_info info;
  tonepack_reader_info(fromPath, &info);

  FILE* f = fopen(argv[1], "rb");
  /* Static keeps these 2097152 bytes off the stack. */
  static unsigned char bytes[1 << 21];
  const size_t size = f != NULL ? fread(bytes, 1, sizeof bytes, f) : 0;
  if (f != NULL) fclose(f);
  tonepack_reader* fromMemory = NULL;
  if (tonepack_reader_open_memory(&fromMemory, bytes, size, "sample", TONEPACK_TYPE_AUTO, NULL,
                                  NULL) != TONEPACK_OK) {
    return 1;
  }
  int16_t* a = ReadAll(fromPath, info.sample_count);
  int16_t* b = ReadAll(fromMemory, info.sample_count);
  /* The tests run left to right, so memcmp meets only allocated buffers and a positive count. */
  int ok = a != NULL && b != NULL && info.sample_count > 0 && info.type == TONEPACK_TYPE_WAV &&
           memcmp(a, b, (size_t)info.sample_count * sizeof *a) == 0;

  int16_t again[100];
  const int64_t middle = info.sample_count / 2;
  /* fromMemory has been read through by now, so this seek goes back. The 100 samples need a file
     of at least 199. */
  ok = ok && tonepack_reader_seek(fromMemory, middle) == TONEPACK_OK &&
       tonepack_reader_read(fromMemory, again, 100) == 100 &&
       memcmp(again, a + middle, sizeof again) == 0;
  printf("%s %lld samples, %u channel(s) at %u Hz\n", ok ? "ok" : "FAILED",
         (long long)info.sample_count, info.channels, info.rate);
  free(a);
  free(b);
  tonepack_reader_close(fromPath);
  tonepack_reader_close(fromMemory);
  return ok ? 0 : 1;
}
