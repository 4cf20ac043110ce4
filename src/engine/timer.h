// A high-resolution timer on the monotonic clock (nanosecond counts) and a
// nestable stopwatch on one class-wide timer. Unguarded: one thread at a
// time.
#pragma once

#include <cstdint>

namespace Vela3D {

class Timer {
 public:
  // Starts running at once.
  Timer();

  // Resumes; the time spent stopped is not counted by GetCurTime.
  void Start();
  void Stop();
  bool IsStopped() const { return m_bStopped; }

  // Low 32 bits of the current counter reading.
  uint32_t GetTime() const;
  // Seconds of running time since construction (0 without a counter).
  double GetCurTime() const;
  // Seconds since the previous call (or since Start); -1.0 without a counter.
  double GetElapsedTime();

 private:
  static int64_t ReadCounter();

  bool m_bAvailable = false;
  bool m_bStopped = true;
  int64_t m_nFrequency = 0;
  int64_t m_nStopCount = 0;
  int64_t m_nLastCount = 0;
  int64_t m_nBaseCount = 0;
};

class StopWatch {
 public:
  StopWatch() = default;

  // Nested Start/Stop pairs: only the outermost pair measures.
  void Start();
  void Stop();
  // The interval between Hold and Unhold is not counted.
  void Hold();
  void Unhold();
  void Reset();
  // The elapsed seconds after the outermost Stop.
  float GetFTime() const { return static_cast<float>(m_dTime); }
  double GetTime() const { return m_dTime; }

 private:
  static Timer& ClassTimer();

  uint32_t m_nNesting = 0;
  double m_dTime = 0;
  double m_dHoldStart = 0;
  bool m_bHeld = false;
};

}  // namespace Vela3D
