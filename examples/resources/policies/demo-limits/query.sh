#!/bin/sh
. ./render.sh
. ../../lib/managed_file.sh
managed_query
