#pragma once

/// Raises the soft limit on open descriptors to the hard limit. Each relayed
/// client costs two descriptors; the usual soft limit of 1024 would cap a
/// process at about 500 of them.
void raiseDescriptorLimit();
