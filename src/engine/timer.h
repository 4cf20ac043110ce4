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
  bool IsStopped() const { return m_stopped; }

  // Low 32 bits of the current counter reading.
  uint32_t GetTime() const;
  // Seconds of running time since construction (0 without a counter).
  double GetCurTime() const;
  // Seconds since the previous call (or since Start); -1.0 without a counter.
  double GetElapsedTime();

 private:
  static int64_t ReadCounter();

  bool m_available = false;
  bool m_stopped = true;
  int64_t m_frequency = 0;
  int64_t m_stop_count = 0;
  int64_t m_last_count = 0;
  int64_t m_base_count = 0;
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
  float GetFTime() const { return static_cast<float>(m_time); }
  double GetTime() const { return m_time; }

 private:
  static Timer& ClassTimer();

  uint32_t m_nesting = 0;
  double m_time = 0;
  double m_hold_start = 0;
  bool m_held = false;
};

}  // namespace Vela3D
