#!/usr/bin/env python3
# The benchmarks' inputs, written to DIR: speech.wav, a minute of speech (the
# shipped sample after a quarter second of silence, repeated; mono 16-bit
# 22050 Hz), and music.wav, a minute of music-like tones with a little noise
# (stereo 16-bit 44100 Hz); with MINUTES, music_MINUTESmin.wav as well, the
# minute of music repeated.
# Usage: bench/make_inputs.py SAMPLE_WAV DIR [MINUTES...]
import array, math, random, sys, wave
sample, out = sys.argv[1], sys.argv[2]
# Minutes of music beyond the first, as music_10min.wav and the like.
longer = [int(m) for m in sys.argv[3:]]

def write(name, channels, rate, values):
    data = array.array("h", values)
    if sys.byteorder == "big":
        data.byteswap()
    with wave.open(f"{out}/{name}.wav", "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())

# Speech: a quarter second of silence, as recordings begin, then the sample
# as many times as make about a minute.
with wave.open(sample, "rb") as w:
    assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 22050)
    frames = w.readframes(w.getnframes())
speech = array.array("h", frames)
if sys.byteorder == "big":
    speech.byteswap()
times = round(60 * 22050 / len(speech))
write("speech", 1, 22050, [0] * (22050 // 4) + list(speech) * times)

# Music: a quarter second of silence, then four bars of decaying harmonic
# chords with vibrato, a different mix in each channel, repeated to a minute,
# with noise that does not repeat with the bars. Seeded, so every run times
# the same input.
rate = 44100
random.seed(8)
chords = [(220.0, 277.2, 329.6), (196.0, 246.9, 293.7), (174.6, 220.0, 261.6), (196.0, 246.9, 329.6)]
bars = []
for chord in chords:
    for i in range(rate):
        t = i / rate
        env = math.exp(-2.5 * t) * min(1.0, i / 200.0)
        wobble = 1 + 0.003 * math.sin(2 * math.pi * 5 * t)
        left = right = 0.0
        for n, f in enumerate(chord):
            phase = 2 * math.pi * f * wobble * t
            for h in range(1, 6):
                s = math.sin(phase * h) / h
                left += s * (1.2 - 0.3 * n)
                right += s * (0.6 + 0.3 * n)
        bars.append(2400 * env * left)
        bars.append(2400 * env * right)
noise = [random.gauss(0, 60) for _ in range(100_003)]  # a prime length
tones = bars * 15
music = [0] * (2 * (rate // 4)) + [
    max(-32768, min(32767, round(v + noise[i % len(noise)]))) for i, v in enumerate(tones)]
write("music", 2, rate, music)

for minutes in longer:
    write(f"music_{minutes}min", 2, rate, music * minutes)
