// NAS users with safe boxes.
#pragma once
