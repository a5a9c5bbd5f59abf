<?php
/* placeholder, replaced by the configuration work */
?>
