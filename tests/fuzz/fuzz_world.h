// The one world of a fuzz target: the servers, folders or engine its inputs run against. Made on
// the first input and ended by kv_fuzz_release, which the corpus replay calls before it exits (a
// fuzzing run never ends it). Never a static object: it would be destroyed after the thread-local
// data its threads still use. Called from the fuzzing thread only; not thread-safe.
#pragma once

namespace kvfuzz {

template <class World>
World*& world_slot() {
  static World* world = nullptr;
  return world;
}

template <class World>
World& world() {
  World*& w = world_slot<World>();
  if (!w) w = new World();
  return *w;
}

template <class World>
void end_world() {
  delete world_slot<World>();
  world_slot<World>() = nullptr;
}

}  // namespace kvfuzz

// Defines the target's kv_fuzz_release as the end of its world.
#define KV_FUZZ_WORLD(World) \
  extern "C" void kv_fuzz_release() { kvfuzz::end_world<World>(); }
