// The precompiled header targets compile nothing of their own.
